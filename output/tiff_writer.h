// The TIFF frame writer: one uncompressed 16-bit greyscale file per frame, one row per strip,
// which takes its final name only once it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "output/frame_file.h"

namespace output {

// Puts samples first to first + count - 1 of the frame being written into `into[0]` to
// `into[count - 1]`, in order, each sample once. Lets the writer have a frame computed piece by
// piece right before each piece goes to the file, while it is still in cache; `first` is always
// even. Returns false when the samples cannot be had; the filler has then reported why.
struct plane_filler {
  bool (*fill)(void* context, std::size_t first, std::size_t count, std::uint16_t* into);
  void* context;
};

enum class write_result {
  written,         // the file is complete under its name
  failed,          // not written, reported on stderr; whatever had the name before still has it
  no_memory,       // the writer's buffers cannot be allocated; reported on stderr
  filler_gave_up,  // not written; the filler has reported why
};

namespace detail {
struct tiff_sink;
struct sink_deleter {
  void operator()(tiff_sink* sink) const noexcept;
};
}  // namespace detail

// Writes frames into the current directory. Keeps its buffers from one frame to the next, so
// their pages are faulted in once per run.
class frame_writer {
 public:
  // With `unnamed_files` false, every file is written under a hidden name before it is renamed,
  // as on systems without unnamed files.
  explicit frame_writer(bool unnamed_files = true) : unnamed_files_(unnamed_files) {}

  // A file that no output may replace: the run's inputs (by device and inode, also through a
  // symbolic link of the output's name).
  void protect(const char* path) { add_input_identity(path, inputs_); }

  // Writes a frame of width x height samples from `filler` (all zero without one) to
  // `output_name`, with `description` in its ImageDescription tag. The file is the one libtiff
  // writes for the same ten tag settings and raw strips, byte for byte.
  [[nodiscard]] write_result write(const char* output_name, std::int32_t width, std::int32_t height,
                                   const char* description, const plane_filler* filler);

 private:
  std::unique_ptr<detail::tiff_sink, detail::sink_deleter> sink_;
  std::vector<file_identity> inputs_;
  bool unnamed_files_;
};

}  // namespace output
