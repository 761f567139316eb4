// The TIFF frame writer: one uncompressed 16-bit greyscale file per frame, one row per strip,
// which takes its final name only once it is complete. A frame is pushed to it: begin, the
// samples in order by append, commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "output/frame_names.h"
#include "output/input_guard.h"

namespace output {

class atomic_file;

enum class write_result {
  written,    // done: the samples were taken, or the file is complete under its name (commit)
  failed,     // reported on stderr; whatever had the name before still has it
  no_memory,  // the writer's buffers cannot be allocated; reported on stderr
};

namespace detail {
struct tiff_sink;
struct sink_deleter {
  void operator()(tiff_sink* sink) const noexcept;
};
}  // namespace detail

// Writes frames into the current directory, one at a time. Keeps its buffers from one frame to
// the next, so their pages are faulted in once per run.
class frame_writer {
 public:
  // With `unnamed_files` false, every file is written under a hidden name before it is renamed,
  // as on systems without unnamed files.
  explicit frame_writer(bool unnamed_files = true);
  ~frame_writer();
  frame_writer(const frame_writer&) = delete;
  frame_writer& operator=(const frame_writer&) = delete;

  // A file that no output may replace: the run's inputs (by device and inode, also through a
  // symbolic link of the output's name).
  void protect(const char* path) { add_input_identity(path, inputs_); }

  // Starts the file of a frame of width x height samples named `output_name`, with
  // `description` in its ImageDescription tag: checks what the name holds now, creates the
  // temporary file and encodes the TIFF file around the samples to come. The file is the one
  // libtiff writes for the same ten tag settings and raw strips, byte for byte. A frame begun
  // and not committed is removed by the next begin, by discard and by the destructor.
  [[nodiscard]] write_result begin(const char* output_name, std::int32_t width, std::int32_t height,
                                   const char* description);
  // The next `count` samples of the frame begun, in row order; they go to the file before this
  // returns, so the buffer may be reused at once.
  [[nodiscard]] write_result append(const std::uint16_t* samples, std::size_t count);
  // Completes the file, which must have had all its samples, and gives it its name.
  [[nodiscard]] write_result commit();
  // Drops the frame begun, removing its temporary file.
  void discard();

 private:
  write_result fail_write(int err);
  // Writes the carried bytes and then `size` bytes of `data`, up to the last page boundary of
  // the file; the rest is carried to the next write.
  [[nodiscard]] bool write_page_aligned(const unsigned char* data, std::size_t size);
  std::unique_ptr<detail::tiff_sink, detail::sink_deleter> sink_;
  std::unique_ptr<atomic_file> file_;
  std::vector<file_identity> inputs_;
  bool unnamed_files_;
  char name_[32] = {};
  std::size_t samples_ = 0;   // of the frame begun
  std::size_t appended_ = 0;  // of those, taken so far
  bool header_written_ = false;
  // Bytes of the file not yet written, carried so that every write ends on a page boundary of
  // the file (the header's 8 bytes shift the samples off them): misaligned writes cost the page
  // cache measurably more. What was written before them is a whole number of pages.
  unsigned char carry_[8192] = {};
  std::size_t carry_size_ = 0;
};

}  // namespace output
