// The frame writer: checks what a frame's name holds now, encodes the frame's file in memory
// around the samples to come, sends the samples to a file of its own as they are pushed, and
// gives that file the name only when all of it is written.
#include "output/frame_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/files.h"
#include "output/atomic_file.h"
#include "output/tiff_sink.h"

namespace output {

namespace {

// "cannot create a001.tif: Permission denied", "cannot write a001.tif: File too large",
// "cannot replace a001.tif: it is open in another program".
write_result report(const char* what, const char* name, const char* reason) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, name, reason);
  return write_result::failed;
}

}  // namespace

void detail::sink_deleter::operator()(tiff_sink* sink) const noexcept {
  std::default_delete<tiff_sink>()(sink);
}

frame_writer::frame_writer(bool unnamed_files) : unnamed_files_(unnamed_files) {}

frame_writer::~frame_writer() = default;

void frame_writer::discard() {
  file_.reset();
}

write_result frame_writer::fail_write(int err) {
  discard();
  return report("write", name_, std::strerror(err));
}

write_result frame_writer::begin(const char* output_name, std::int32_t width, std::int32_t height,
                                 const char* description) {
  discard();
  std::snprintf(name_, sizeof name_, "%s", output_name);
  // Checked before any work for the frame, so that a name that must not be replaced costs no
  // read of the frame.
  if (!may_replace(output_name, inputs_)) return write_result::failed;
  file_.reset(new (std::nothrow) atomic_file);
  if (!file_) return write_result::no_memory;
  if (!file_->open(output_name, unnamed_files_)) {
    const int err = errno;
    file_.reset();
    return report("create", output_name, std::strerror(err));
  }

  if (!sink_) sink_.reset(new (std::nothrow) detail::tiff_sink);
  samples_ = static_cast<std::size_t>(width > 0 ? width : 0) *
             static_cast<std::size_t>(height > 0 ? height : 0);
  appended_ = 0;
  carry_size_ = 0;
  if (!sink_ || !detail::reserve_frame(*sink_, width, height) || !reserve_staging(0)) {
    std::fprintf(stderr, "cannot allocate %zu bytes for the output plane\n", 2 * samples_);
    discard();
    return write_result::no_memory;
  }
  // The file is encoded whole but for its strips, which the samples pushed later become.
  if (!detail::encode_frame(*sink_, output_name, width, height, description)) {
    discard();
    return report("write", output_name, "TIFF encoding failed");
  }
  // The header goes out with the first samples.
  std::memcpy(staging_.get(), sink_->data.get(), detail::header_bytes);
  carry_size_ = detail::header_bytes;
  // The file's size is known now: having its blocks allocated in one call spares the writes that
  // follow allocating them piece by piece.
  platform::preallocate(file_->fd(), sink_->size);
  return write_result::written;
}

bool frame_writer::reserve_staging(std::size_t bytes) {
  constexpr std::size_t page = 4096;
  // A page for the carry, which grows up to one before it is written, and the room after it.
  const std::size_t needed = page + bytes;
  if (needed <= staging_capacity_) return true;
  large_buffer<unsigned char> grown = allocate_large<unsigned char>(needed, false);
  if (!grown) return false;
  if (carry_size_ > 0) std::memcpy(grown.get(), staging_.get(), carry_size_);
  staging_ = std::move(grown);
  staging_capacity_ = needed;
  return true;
}

bool frame_writer::reserve(std::size_t samples) {
  if (samples > (SIZE_MAX - 4096) / 2 || !reserve_staging(2 * samples)) {
    std::fprintf(stderr, "cannot allocate %zu bytes for the output plane\n", 2 * samples);
    return false;
  }
  return true;
}

std::uint16_t* frame_writer::next_samples(std::size_t count) {
  if (count > (SIZE_MAX - 4096) / 2 || !reserve_staging(2 * count)) return nullptr;
  // The carry is an even number of bytes: the header's 8 and whole samples.
  return reinterpret_cast<std::uint16_t*>(staging_.get() + carry_size_);
}

write_result frame_writer::append(const std::uint16_t* samples, std::size_t count) {
  if (!file_ || count > samples_ - appended_) return fail_write(EINVAL);
  if (!write_page_aligned(reinterpret_cast<const unsigned char*>(samples), 2 * count)) {
    return fail_write(errno);
  }
  appended_ += count;
  return write_result::written;
}

bool frame_writer::write_page_aligned(const unsigned char* data, std::size_t size) {
  constexpr std::size_t page = 4096;
  // What was written before is a whole number of pages, so this is what lies past the last
  // boundary.
  const std::size_t keep = (carry_size_ + size) % page;
  unsigned char* const carry = staging_.get();
  // memmove: `data` may be the room of next_samples, right after the carry.
  if (keep > size) {
    // All of it ends inside the page the carry began: carry it all (less than a page).
    std::memmove(carry + carry_size_, data, size);
    carry_size_ += size;
    return true;
  }
  const bool staged = data == carry + carry_size_;
  const platform::byte_run parts[] = {{carry, staged ? carry_size_ + size - keep : carry_size_},
                                      {data, staged ? 0 : size - keep}};
  if (!platform::write_all(file_->fd(), parts, 2)) return false;
  std::memmove(carry, data + size - keep, keep);
  carry_size_ = keep;
  return true;
}

write_result frame_writer::commit() {
  if (!file_ || appended_ != samples_) return fail_write(EINVAL);
  // What follows the strips, the directory and its values, after what is carried (the header
  // alone, for a frame without samples); the sink keeps them at their file offset within a page.
  const platform::byte_run parts[] = {
      {staging_.get(), carry_size_},
      {detail::after_strips(*sink_), detail::after_strips_size(*sink_)},
  };
  if (!platform::write_all(file_->fd(), parts, 2)) return fail_write(errno);
  const bool named = file_->commit();
  const int err = errno;
  file_.reset();
  if (!named && err == platform::name_held_elsewhere) {
    return report("replace", name_, "it is open in another program");
  }
  if (!named) return report("write", name_, std::strerror(err));
  return write_result::written;
}

}  // namespace output
