// The frame writer: checks what a frame's name holds now, encodes the frame through the in-memory
// sink into a file of its own, and gives that file the name only when all of it is written.
#include "output/tiff_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "output/tiff_sink.h"

namespace output {

namespace {

// "cannot create a001.tif: Permission denied", "cannot write a001.tif: File too large".
write_result report(const char* what, const char* name, const char* reason) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, name, reason);
  return write_result::failed;
}

}  // namespace

void detail::sink_deleter::operator()(tiff_sink* sink) const noexcept {
  std::default_delete<tiff_sink>()(sink);
}

write_result frame_writer::write(const char* output_name, std::int32_t width, std::int32_t height,
                                 const char* description, const plane_filler* filler) {
  // Checked before any work for the frame, so that a name that must not be replaced costs no
  // read of the frame.
  if (!may_replace(output_name, inputs_)) return write_result::failed;
  frame_file file;
  if (!file.open(output_name, unnamed_files_)) {
    return report("create", output_name, std::strerror(errno));
  }

  if (!sink_) sink_.reset(new (std::nothrow) detail::tiff_sink);
  const std::size_t samples = static_cast<std::size_t>(width > 0 ? width : 0) *
                              static_cast<std::size_t>(height > 0 ? height : 0);
  const auto rows = static_cast<std::size_t>(height > 0 ? height : 0);
  // The plane lies inside the sink where the strips go and is reused for every frame; with a
  // filler its pages are never touched, the samples pass through the sink's piece buffer.
  std::uint16_t* plane = sink_ ? detail::frame_plane(*sink_, samples, rows) : nullptr;
  if (!plane) {
    std::fprintf(stderr, "cannot allocate %zu bytes for the output plane\n", 2 * samples);
    return write_result::no_memory;
  }
  if (!filler && samples > 0) std::memset(plane, 0, 2 * samples);

  switch (detail::write_frame_to(*sink_, file.fd(), output_name, width, height, description, plane,
                                 filler)) {
    case detail::sink_result::written:
      break;
    case detail::sink_result::filler_gave_up:
      return write_result::filler_gave_up;
    case detail::sink_result::encode_failed:
      return report("write", output_name, "TIFF encoding failed");
    case detail::sink_result::write_failed:
      return report("write", output_name, std::strerror(errno));
  }
  if (!file.commit()) return report("write", output_name, std::strerror(errno));
  return write_result::written;
}

}  // namespace output
