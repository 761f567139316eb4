// Calibration image reader: decodes the "IM" header, reads the comment and reads the samples
// in one block read straight into the plane the driver keeps.
#include "readers/vorna_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/calibration_header.h"
#include "common/files.h"
#include "common/status.h"
#include "readers/input_file.h"

namespace {

Vorna_Header decode_vorna_header(const unsigned char* raw) {
  const calibration_header::fields f = calibration_header::decode(raw);
  Vorna_Header h;
  h.id[0] = raw[0];
  h.id[1] = raw[1];
  h.comment_length = f.comment_length;
  h.width = f.width;
  h.height = f.height;
  std::memcpy(h.uninterpreted, raw + 8, sizeof h.uninterpreted);
  return h;
}

int fail_with_name(int st, const char* message, const char* path) {
  std::fputs(message, stderr);
  std::fprintf(stderr, "File name = %s\n", path);
  return st;
}

}  // namespace

int load_calibration_image(const char* path, calibration_plane& plane) {
  file_ptr file(platform::open_for_reading(path));
  if (!file) {
    report_cannot_open(path);
    return status::cannot_open;
  }

  unsigned char raw[calibration_header::k_bytes];
  errno = 0;
  if (std::fread(raw, 1, sizeof raw, file.get()) != sizeof raw) {
    const int error = errno;
    std::fprintf(stderr, "EOF in %s (header)\n", path);
    report_read_error(file.get(), path, error);
    return status::vorna_header_short;
  }
  Vorna_Header header = decode_vorna_header(raw);
  if (header.id[0] != 'I' || header.id[1] != 'M') {
    // Worded as the command has always printed it ("VorNa"): callers' scripts match it.
    return fail_with_name(status::not_vorna, "This is not VorNa image file.\n", path);
  }

  header.comment = try_alloc<char>(std::size_t{header.comment_length} + 1);
  if (!header.comment) {
    // Worded as the command has always printed it ("Connot"): callers' scripts match it.
    return fail_with_name(status::comment_alloc_failed,
                          "Connot allocate memory (Vorna_Header.comment)\n", path);
  }
  if (std::fread(header.comment.get(), 1, header.comment_length, file.get()) !=
      header.comment_length) {
    return fail_with_name(status::comment_short, "EOF found (comment)\n", path);
  }
  header.comment[header.comment_length] = '\0';

  // The samples go straight into the plane: the stored order is the plane's order, so a
  // separate read buffer and copy would only double the peak memory.
  const std::size_t count = std::size_t{header.width} * header.height;
  auto samples = allocate_large<std::uint16_t>(count);
  if (!samples) {
    std::fprintf(stderr, "cannot allocate %zu bytes for the samples of %s\n",
                 count * sizeof(std::uint16_t), path);
    return status::buffer_alloc_failed;
  }
  const std::size_t got = std::fread(samples.get(), sizeof(std::uint16_t), count, file.get());
  if (got != count) {
    std::fprintf(stderr, " Error reading %s at %lld\n", path, static_cast<long long>(got));
    std::fprintf(stderr, "File name = %s\n", path);
    return status::vorna_samples_short;
  }

  plane.samples = std::move(samples);
  plane.count = count;
  return status::ok;
}
