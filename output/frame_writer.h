// The TIFF frame writer: one uncompressed 16-bit greyscale file per frame, one row per strip,
// which takes its final name only once it is complete. A frame is pushed to it: begin, the
// samples in order by append, commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/allocation.h"
#include "common/frame_names.h"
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
  // Room for pieces of up to `samples` samples from next_samples, allocated ahead so that a run
  // learns before its first frame that it cannot have it. False when it cannot be allocated.
  [[nodiscard]] bool reserve(std::size_t samples);
  // Where to make the next `count` samples of the frame begun, for append: each of them stands
  // at the offset within its page of memory that it will have within its page of the file (the
  // header's 8 bytes put a frame's samples 8 bytes into a page). The kernel copies written bytes
  // into the page cache at up to half the speed where the two offsets differ (measured on AMD
  // EPYC CPUs with AVX2), and such a piece goes out in one write with the bytes carried before
  // it. Valid until the next call of the writer; null when the room cannot be allocated.
  [[nodiscard]] std::uint16_t* next_samples(std::size_t count);
  // The next `count` samples of the frame begun, in row order, from next_samples or from any
  // buffer; they go to the file before this returns, so the buffer may be reused at once.
  [[nodiscard]] write_result append(const std::uint16_t* samples, std::size_t count);
  // Completes the file, which must have had all its samples, and gives it its name.
  [[nodiscard]] write_result commit();
  // Drops the frame begun, removing its temporary file.
  void discard();

 private:
  write_result fail_write(int err);
  // Room for the carried bytes and `bytes` more after them; keeps what is carried.
  [[nodiscard]] bool reserve_staging(std::size_t bytes);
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
  // Page-aligned: first the bytes of the file not yet written, carried so that every write ends
  // on a page boundary of the file (the header's 8 bytes shift the samples off them), then the
  // room of next_samples. What was written before the carried bytes is a whole number of pages,
  // so each byte here stands at its file offset within its page.
  large_buffer<unsigned char> staging_;
  std::size_t staging_capacity_ = 0;
  std::size_t carry_size_ = 0;  // less than a page
};

}  // namespace output
