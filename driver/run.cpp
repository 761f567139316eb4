// The run sequence of dralvex. Owns every buffer and the open sequence, calls the readers, the
// correction and the writer in a fixed order, and turns their failures into one console line
// and the exit status. Files of frames written before a failure stay in place.
#include "driver/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/allocation.h"
#include "common/pixel_types.h"
#include "common/status.h"
#include "correction/normalize.h"
#include "output/frame_names.h"
#include "output/tiff_writer.h"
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
// "standard error" would land in a TIFF file. A closed standard stream gets /dev/null instead.
console open_standard_streams() {
  console c;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as the lower ones are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
    // Lines meant for a closed standard output never reached anyone.
    if (fd == STDOUT_FILENO) c.stdout_error = EBADF;
  }
  return c;
}

// The line has no line end; the run flushes standard output as it ends.
int fail(int st) {
  std::printf("something wrong -- return value is %d", st);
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

// Frames are read in pieces of this many pixels (an even number, so packed pieces are whole
// groups), each normalised and written while it is still in cache; 131072 pixels are 256 KiB of
// 16-bit samples.
constexpr std::size_t piece_pixels = 131072;

// Reads, normalises and hands over the pixels that the TIFF writer asks for, in order.
struct frame_stream {
  his_sequence* seq;
  HIS_Header* header;
  const correction::calibration* cal;
  int status;
};

bool stream_pixels(void* context, std::size_t first, std::size_t count, std::uint16_t* into) {
  auto* f = static_cast<frame_stream*>(context);
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, piece_pixels);
    his_piece piece;
    f->status = read_his_pixels(*f->seq, *f->header, n, piece);
    if (f->status != status::ok) return false;
    const std::size_t pixel = first + done;
    correction::normalize_samples(f->header->pixel_type, piece.data, piece.items,
                                  f->cal->from(pixel), into + done);
    done += n;
  }
  return true;
}

int convert(int argc, char** argv, console& out) {
  if (argc != 4) {
    std::printf("Usage is 'dralvexn sample.his dark.img direct.img'\n");
    return exit_status::failure;
  }
  const char* his_path = argv[1];
  const char* dark_path = argv[2];
  const char* direct_path = argv[3];

  calibration_plane dark;
  int st = load_calibration_image(dark_path, dark);
  if (st != status::ok) return fail(st);
  std::printf("dark image: %s\n", dark_path);

  calibration_plane direct;
  st = load_calibration_image(direct_path, direct);
  if (st != status::ok) return fail(st);
  std::printf("direct image: %s\n", direct_path);

  HIS_Header header;
  st = read_his_header(his_path, header);
  if (st != status::ok) return fail(st);
  const std::uint32_t image_count = header.image_count();
  const std::int64_t frame_pixels = header.pixel_count();

  his_sequence seq;
  if (header.pixel_type == pixel_type_packed12) {
    std::printf("read %s(12 bits) %ld images\n", his_path, static_cast<long>(image_count));
  } else if (header.pixel_type == pixel_type_16bit) {
    std::printf("read %s(16 bits) %ld images\n", his_path, static_cast<long>(image_count));
  }
  if (!setup_frame_buffer(seq, header, piece_pixels)) {
    return exit_status::out_of_memory;
  }

  if (!plane_large_enough(dark, "dark", dark_path, frame_pixels) ||
      !plane_large_enough(direct, "direct", direct_path, frame_pixels)) {
    return fail(status::plane_too_small);
  }
  correction::condition_dark_plane(dark.samples.get(), direct.samples.get(), frame_pixels);
  // What the kernels of a CPU with a slow divider read besides the planes, made once for every
  // frame of the run.
  large_buffer<float> reciprocal;
  if (correction::reciprocals_needed()) {
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(frame_pixels, 0));
    reciprocal = allocate_large<float>(count);
    if (!reciprocal) {
      std::fprintf(stderr, "cannot allocate %zu bytes for the reciprocal plane\n",
                   sizeof(float) * count);
      return exit_status::out_of_memory;
    }
    correction::reciprocal_plane(dark.samples.get(), direct.samples.get(), reciprocal.get(),
                                 frame_pixels);
  }
  const correction::calibration cal{dark.samples.get(), direct.samples.get(), reciprocal.get()};
  std::printf("tiff files are normalized between 0 - 30000. \n");

  if (!open_his_frames(seq, his_path)) {
    std::printf("can not open %s for input\n", his_path);
    return exit_status::reopen_failed;
  }

  const bool zero_frames =
      header.pixel_type != pixel_type_16bit && header.pixel_type != pixel_type_packed12;
  output::frame_writer writer;
  for (const char* input : {his_path, dark_path, direct_path}) writer.protect(input);
  for (std::uint32_t n = 0; n < image_count;) {
    st = read_his_frame_header(seq, header);
    if (st != status::ok) return fail(st);
    // A frame cut short is found here, before any file is made for it.
    st = check_his_frame_in_file(seq, header);
    if (st != status::ok) return fail(st);
    auto description = try_alloc<char>(output::description_buffer_size);
    if (!description) {
      std::fputs("comment memory allocation error.", stderr);
      std::fputs("\n", stderr);
      return exit_status::out_of_memory;
    }
    output::frame_description(description.get(), output::description_buffer_size, n, image_count);
    ++n;
    char output_name[32];
    output::frame_file_name(output_name, sizeof output_name, n, image_count);
    // The frame is read and normalised piece by piece as its file is written, so each piece
    // goes from the sequence to the file while it is still in cache.
    frame_stream stream{&seq, &header, &cal, status::ok};
    const output::plane_filler filler{stream_pixels, &stream};
    // Frames of other pixel types carry no samples; their files hold zeros.
    switch (writer.write(output_name, header.width, header.height, description.get(),
                         zero_frames ? nullptr : &filler)) {
      case output::write_result::written:
        break;
      case output::write_result::filler_gave_up:
        return fail(stream.status);
      case output::write_result::no_memory:
        return exit_status::out_of_memory;
      case output::write_result::failed:
        return fail(status::write_failed);
    }
    description.reset();
    // Flushed at once: a terminal would otherwise show progress only every few kilobytes.
    std::printf("%s \r", output_name);
    out.flush();
  }
  std::printf("\n");
  return exit_status::success;
}

}  // namespace

int run_dralvex(int argc, char** argv) {
  console out = open_standard_streams();
  output::install_interrupt_cleanup();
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
