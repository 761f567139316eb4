// The run sequence of dralvex. Owns every buffer and the open sequence, calls the readers, the
// correction and the writer in a fixed order, and turns their failures into one console line
// and the exit status. Files of frames written before a failure stay in place.
#include "driver/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/allocation.h"
#include "common/console.h"
#include "common/console_words.h"
#include "common/frame_names.h"
#include "common/pixel_types.h"
#include "common/processes.h"
#include "common/status.h"
#include "correction/normalize.h"
#include "output/frame_writer.h"
#include "readers/his_reader.h"
#include "readers/vorna_reader.h"

namespace {

// Whether the console lines reached standard output: the first error met writing them, or 0.
struct console {
  int stdout_error = 0;

  void flush() {
    if (std::fflush(stdout) != 0 && stdout_error == 0) stdout_error = errno;
  }
};

// Files of the run must never take the numbers of the standard streams: something written to
// "standard error" would land in a TIFF file. Lines meant for a closed standard output never
// reached anyone.
console open_standard_streams() {
  console c;
  c.stdout_error = platform::repair_standard_streams();
  return c;
}

// The line has no line end; the run flushes standard output as it ends.
int fail(int st) {
  console_words::print_failure(stdout, st);
  return exit_status::failure;
}

// The correction indexes both planes up to the frame's pixel count, whatever the images' own
// sizes; a plane with fewer samples would be read past its end.
bool plane_large_enough(const calibration_plane& plane, const char* role, const char* path,
                        std::int64_t frame_pixels) {
  if (frame_pixels <= 0 || plane.count >= static_cast<std::uint64_t>(frame_pixels)) return true;
  std::fprintf(stderr, "%s image %s holds %zu pixels, fewer than the %lld of a frame\n", role, path,
               plane.count, static_cast<long long>(frame_pixels));
  return false;
}

// Frames past the announced count are never converted, the first header's count being the
// sequence's, but the user is told of them: they may be what the acquisition was for.
void report_unannounced_frames(his_sequence& seq, const char* his_path, std::uint32_t announced,
                               console& out) {
  const std::uint64_t more = seq.unannounced_frames();
  if (more == 0) return;
  out.flush();  // after the progress lines, where both streams go to one log
  console_words::print_unannounced(stderr, his_path, static_cast<unsigned long long>(more),
                                   static_cast<unsigned long>(announced));
}

// Frames are read in pieces of this many pixels (an even number, so packed pieces are whole
// groups), each normalised and written while it is still in cache; 131072 pixels are 256 KiB of
// 16-bit samples.
constexpr std::size_t piece_pixels = 131072;

// What a run holds from its inputs to its end: the calibration, the sequence and its header
// record, and the paths it was given.
struct run_inputs {
  const char* his_path = nullptr;
  const char* dark_path = nullptr;
  const char* direct_path = nullptr;
  calibration_plane dark, direct;  // read by the correction through `prepared` to the end
  HIS_Header header;
  his_sequence seq;
  correction::prepared_calibration prepared;
  std::uint32_t image_count = 0;
};

// The calibration images and the first header, with their console lines; the calibration
// prepared for the frames and the sequence open for them. Returns the exit status of a failure,
// or nothing when the frames can follow.
std::optional<int> read_inputs(run_inputs& in) {
  calibration_plane& dark = in.dark;
  int st = load_calibration_image(in.dark_path, dark);
  if (st != status::ok) return fail(st);
  console_words::print_calibration_image(stdout, true, in.dark_path);

  calibration_plane& direct = in.direct;
  st = load_calibration_image(in.direct_path, direct);
  if (st != status::ok) return fail(st);
  console_words::print_calibration_image(stdout, false, in.direct_path);

  st = in.seq.read_first_header(in.his_path, in.header);
  if (st != status::ok) return fail(st);
  in.image_count = in.header.image_count();
  const std::int64_t frame_pixels = in.header.pixel_count();

  // long long: the count prints as with a 64-bit long, also where long has 32 bits (Windows).
  if (in.header.pixel_type == pixel_type_packed12 || in.header.pixel_type == pixel_type_16bit) {
    console_words::print_sequence(stdout, in.his_path, in.header.pixel_type == pixel_type_packed12,
                                  static_cast<long long>(in.image_count));
  }
  if (!in.seq.allocate_frame_buffer(piece_pixels)) return exit_status::out_of_memory;

  if (!plane_large_enough(dark, "dark", in.dark_path, frame_pixels) ||
      !plane_large_enough(direct, "direct", in.direct_path, frame_pixels)) {
    return fail(status::plane_too_small);
  }
  if (!correction::prepare_calibration(dark.samples.get(), direct.samples.get(), frame_pixels,
                                       in.prepared)) {
    return exit_status::out_of_memory;
  }
  console_words::print_notice(stdout);

  if (!in.seq.open_frames()) {
    console_words::print_cannot_open(stdout, in.his_path);
    return exit_status::reopen_failed;
  }
  return std::nullopt;
}

// Frame n (0-based): its header read and checked, its file begun, each piece read, normalised
// into the writer's room for it and appended while it is still in cache, the file committed under
// its name, the progress line. Returns the exit status of a failure, or nothing.
std::optional<int> convert_frame(run_inputs& in, std::uint32_t n, output::frame_writer& writer,
                                 console& out) {
  HIS_Header& header = in.header;
  int st = in.seq.next_frame_header(header);
  if (st != status::ok) return fail(st);
  // A frame cut short is found here, before any file is made for it.
  st = in.seq.check_frame_in_file(header);
  if (st != status::ok) return fail(st);
  auto description = try_alloc<char>(frame_names::description_buffer_size);
  if (!description) {
    std::fputs("comment memory allocation error.", stderr);
    std::fputs("\n", stderr);
    return exit_status::out_of_memory;
  }
  frame_names::frame_description(description.get(), frame_names::description_buffer_size, n,
                                 in.image_count);
  char output_name[32];
  frame_names::frame_file_name(output_name, sizeof output_name, n + 1, in.image_count);

  output::write_result written =
      writer.begin(output_name, header.width, header.height, description.get());
  const auto pixels = static_cast<std::size_t>(std::max<std::int64_t>(header.pixel_count(), 0));
  for (std::size_t done = 0; written == output::write_result::written && done < pixels;) {
    const std::size_t count = std::min(pixels - done, piece_pixels);
    // Reserved for a whole piece before the first frame, so there is room.
    std::uint16_t* corrected = writer.next_samples(count);
    if (!corrected) {
      writer.discard();
      return exit_status::out_of_memory;
    }
    if (!has_samples(header.pixel_type)) {
      // Frames of other pixel types carry no samples, and their files hold zeros.
      std::memset(corrected, 0, 2 * count);
    } else {
      his_piece piece;
      st = in.seq.read_pixels(header, count, piece);
      if (st != status::ok) {
        writer.discard();
        return fail(st);
      }
      correction::normalize_samples(header.pixel_type, piece.data, piece.items,
                                    in.prepared.planes.from(done), corrected);
    }
    written = writer.append(corrected, count);
    done += count;
  }
  if (written == output::write_result::written) written = writer.commit();
  if (written == output::write_result::no_memory) return exit_status::out_of_memory;
  if (written == output::write_result::failed) return fail(status::write_failed);
  // Flushed at once: a terminal would otherwise show progress only every few kilobytes.
  console_words::print_frame_written(stdout, output_name);
  out.flush();
  return std::nullopt;
}

// Every announced frame, in order; the run's last line and the note on frames after them.
int convert_frames(run_inputs& in, console& out) {
  // Each piece of a frame is read, normalised into the writer's room and written out from it.
  output::frame_writer writer;
  if (!writer.reserve(piece_pixels)) return exit_status::out_of_memory;
  for (const char* input : {in.his_path, in.dark_path, in.direct_path}) writer.protect(input);
  for (std::uint32_t n = 0; n < in.image_count; ++n) {
    const std::optional<int> ended = convert_frame(in, n, writer, out);
    if (ended) return *ended;
  }
  std::printf("\n");
  report_unannounced_frames(in.seq, in.his_path, in.image_count, out);
  return exit_status::success;
}

int convert(int argc, char** argv, console& out) {
  if (argc != 4) {
    // Worded as the command has always printed it ("dralvexn" and all): callers' scripts match it.
    std::printf("Usage is 'dralvexn sample.his dark.img direct.img'\n");
    return exit_status::failure;
  }
  run_inputs in;
  in.his_path = argv[1];
  in.dark_path = argv[2];
  in.direct_path = argv[3];
  if (const std::optional<int> ended = read_inputs(in)) return *ended;
  return convert_frames(in, out);
}

}  // namespace

int run_dralvex(int argc, char** argv) {
  platform::command_line_in_utf8(argc, argv);
  console out = open_standard_streams();
  platform::install_interrupt_cleanup();
  int result = convert(argc, argv, out);
  out.flush();
  if (out.stdout_error == 0 && std::ferror(stdout)) out.stdout_error = EIO;
  if (out.stdout_error != 0) {
    // Every file is written by now; the run still failed its user, who saw none of its lines.
    std::fprintf(stderr, "dralvex: cannot write to standard output: %s\n",
                 std::strerror(out.stdout_error));
    if (result == exit_status::success) result = exit_status::failure;
  }
  return result;
}
