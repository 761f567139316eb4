// HIS sequence reader: header decoding, the frame buffer's sizing rule and the frame-by-frame read.
#include "readers/his_reader.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/files.h"
#include "common/status.h"

namespace {

constexpr std::size_t header_size = 64;

// Decodes the fixed fields; the comment is left to the caller.
void decode_his_header(const unsigned char* raw, HIS_Header& h) {
  h.id[0] = raw[0];
  h.id[1] = raw[1];
  h.comment_length = le16(raw + 2);
  h.width = le16s(raw + 4);
  h.height = le16s(raw + 6);
  h.field_8 = le16(raw + 8);
  h.field_10 = le16(raw + 10);
  h.pixel_type = le16s(raw + 12);
  h.image_count_low = le16(raw + 14);
  h.image_count_high = le16(raw + 16);
  h.field_18 = le16(raw + 18);
  h.field_20 = le16(raw + 20);
  std::memcpy(h.field_22, raw + 22, sizeof h.field_22);
}

int his_header_short() {
  // Worded as the command has always printed it (the "]t" too): callers' scripts match it.
  std::fputs("Error [his header 64bytes]t\n", stderr);
  return status::his_header_short;
}

// Negative sizes have no sensible frame buffer; reject them before anything is sized from them.
bool sizes_valid(const HIS_Header& h) {
  if (h.width >= 0 && h.height >= 0) return true;
  std::fprintf(stderr, "negative frame size in HIS header: width %d, height %d\n", h.width,
               h.height);
  return false;
}

int no_comment_memory() {
  // Worded as the command has always printed it ("Connot"): callers' scripts match it.
  std::fputs("Connot allocate memory (HIS_Header.comment)\n", stderr);
  return status::comment_alloc_failed;
}

// Allocates and reads the comment of `h`; prints the diagnostic and returns nonzero on failure.
int read_comment(std::FILE* file, std::unique_ptr<char[]>& comment, std::uint16_t length) {
  auto text = try_alloc<char>(std::size_t{length} + 1);
  if (!text) return no_comment_memory();
  if (std::fread(text.get(), 1, length, file) != length) {
    std::fputs("EOF found (comment)\n", stderr);
    return status::comment_short;
  }
  text[length] = '\0';
  comment = std::move(text);
  return status::ok;
}

// A copy of the record's comment, with the diagnostic of a comment that cannot be allocated.
int copy_comment(const HIS_Header& h, std::unique_ptr<char[]>& copy) {
  auto text = try_alloc<char>(std::size_t{h.comment_length} + 1);
  if (!text) return no_comment_memory();
  std::memcpy(text.get(), h.comment.get(), std::size_t{h.comment_length} + 1);
  copy = std::move(text);
  return status::ok;
}

}  // namespace

std::int32_t his_frame_read_count(const HIS_Header& first) {
  const std::int64_t pixels = first.pixel_count();
  if (pixels <= 0) return 0;
  switch (first.pixel_type) {
    case pixel_type_16bit:
      return static_cast<std::int32_t>(pixels);
    case pixel_type_packed12:
      return static_cast<std::int32_t>(packed12_bytes(static_cast<std::size_t>(pixels)));
    default:
      return 0;
  }
}

std::size_t his_sequence::frame_items() const {
  return has_samples(pixel_type_) ? static_cast<std::size_t>(frame_read_count_) : 0;
}

std::size_t his_sequence::item_size() const {
  return pixel_type_ == pixel_type_16bit ? sizeof(std::uint16_t) : 1;
}

// Items of a frame that hold its first `pixels` pixels: samples, or packed bytes (the last group
// of a frame of an odd pixel count is one byte short).
std::size_t his_sequence::items_before(std::size_t pixels) const {
  return pixel_type_ == pixel_type_packed12 ? packed12_bytes(pixels) : pixels;
}

void* his_sequence::frame_buffer() {
  return frame_samples_ ? static_cast<void*>(frame_samples_.get())
                        : static_cast<void*>(frame_packed_.get());
}

// Reads `items` items into the start of the frame buffer.
int his_sequence::read_items(HIS_Header& header, std::size_t items) {
  const std::size_t got =
      items == 0 ? 0 : std::fread(frame_buffer(), item_size(), items, his_file_.get());
  frame_items_read_ += got;
  if (got != items) {
    // Counted over the whole frame, as one block read of the frame would count them.
    std::fprintf(stderr, " Error reading at %lld\n", static_cast<long long>(frame_items_read_));
    header.comment.reset();
    his_file_.reset();
    return status::frame_samples_short;
  }
  return status::ok;
}

int his_sequence::read_first_header(const char* path, HIS_Header& header) {
  path_ = path;
  file_ptr file(platform::open_for_reading(path));
  if (!file) {
    report_cannot_open(path);
    return status::cannot_open;
  }
  // What cannot be opened again at its first byte is read once, and unbuffered from the start,
  // as the frames of a regular file are: a buffer cannot be turned off once it holds data.
  read_once_ = platform::regular_file_size(file.get()) < 0;
  if (read_once_) std::setvbuf(file.get(), nullptr, _IONBF, 0);
  unsigned char raw[header_size];
  errno = 0;
  if (std::fread(raw, 1, header_size, file.get()) != header_size) {
    const int error = errno;
    const int st = his_header_short();
    report_read_error(file.get(), path, error);
    return st;
  }
  decode_his_header(raw, header);
  if (!sizes_valid(header)) return status::his_negative_size;
  int st = read_comment(file.get(), header.comment, header.comment_length);
  if (st == status::ok && read_once_) {
    // Kept for frame 1, whose header this is.
    std::memcpy(first_raw_, raw, header_size);
    st = copy_comment(header, first_comment_);
    if (st == status::ok) his_file_ = std::move(file);
  }
  if (st != status::ok) {
    header.comment.reset();
    return st;
  }
  pixel_type_ = header.pixel_type;
  pixel_count_ = header.pixel_count();
  width_ = header.width;
  height_ = header.height;
  frame_read_count_ = his_frame_read_count(header);
  return status::ok;
}

bool his_sequence::allocate_frame_buffer(std::size_t piece_pixels) {
  if (!has_samples(pixel_type_)) return true;
  const auto frame_pixels = static_cast<std::size_t>(pixel_count_ > 0 ? pixel_count_ : 0);
  buffer_pixels_ = frame_pixels < piece_pixels ? frame_pixels : piece_pixels;
  const std::size_t count = items_before(buffer_pixels_);
  if (pixel_type_ == pixel_type_16bit) {
    frame_samples_ = allocate_large<std::uint16_t>(count);
  } else {
    frame_packed_ = allocate_large<unsigned char>(count);
  }
  if (frame_samples_ || frame_packed_) return true;
  std::fprintf(stderr, "cannot allocate %zu bytes for the frame buffer\n", count * item_size());
  return false;
}

bool his_sequence::open_frames() {
  frames_read_ = 0;
  if (read_once_) {
    first_header_pending_ = his_file_ != nullptr;
    return first_header_pending_;
  }
  his_file_.reset(path_ ? platform::open_for_reading(path_) : nullptr);
  if (!his_file_) return false;
  // Unbuffered: the samples come in large pieces, which stdio would otherwise split into an
  // unaligned read through its buffer and a direct read, two system calls a piece.
  std::setvbuf(his_file_.get(), nullptr, _IONBF, 0);
  return true;
}

int his_sequence::next_frame_header(HIS_Header& header) {
  std::FILE* file = his_file_.get();
  const std::uint32_t frame_number = frames_read_ + 1;
  unsigned char raw[header_size];
  const bool first_again = std::exchange(first_header_pending_, false);
  if (first_again) {
    std::memcpy(raw, first_raw_, header_size);
  } else if (std::fread(raw, 1, header_size, file) != header_size) {
    his_file_.reset();
    return his_header_short();
  }
  decode_his_header(raw, header);
  header.comment.reset();

  int st = status::ok;
  if (!sizes_valid(header)) {
    st = status::his_negative_size;
  } else if (header.pixel_type != pixel_type_ || header.pixel_count() != pixel_count_) {
    // The frame buffer, the output plane and the calibration check all rest on the first
    // header's layout; a frame of another layout would be read with the wrong count.
    std::fprintf(stderr,
                 "frame %u: pixel type %d, %d x %d pixels; the sequence has pixel type %d, "
                 "%lld pixels per frame\n",
                 frame_number, header.pixel_type, header.width, header.height, pixel_type_,
                 static_cast<long long>(pixel_count_));
    st = status::frame_mismatch;
  } else if (first_again) {
    header.comment = std::move(first_comment_);
  } else {
    st = read_comment(file, header.comment, header.comment_length);
  }
  if (st != status::ok) {
    his_file_.reset();
    return st;
  }
  frame_pixels_read_ = 0;
  frame_items_read_ = 0;
  if (frame_items() == 0) ++frames_read_;  // nothing more to read of this frame
  return status::ok;
}

int his_sequence::read_pixels(HIS_Header& header, std::size_t pixels, his_piece& piece) {
  [[maybe_unused]] const auto frame_pixels = static_cast<std::size_t>(pixel_count_);
  assert(pixels <= buffer_pixels_ && pixels <= frame_pixels - frame_pixels_read_);
  const std::size_t end = frame_pixels_read_ + pixels;
  const std::size_t items = items_before(end) - frame_items_read_;
  piece.data = frame_buffer();
  piece.items = items;
  const int st = read_items(header, items);
  if (st != status::ok) return st;
  frame_pixels_read_ = end;
  if (items > 0 && frame_items_read_ == frame_items()) ++frames_read_;
  return status::ok;
}

int his_sequence::check_frame_in_file(HIS_Header& header) {
  std::FILE* file = his_file_.get();
  const std::int64_t at = platform::file_offset(file);
  const std::int64_t size = platform::regular_file_size(file);
  const std::size_t left = frame_items() - frame_items_read_;
  if (at < 0 || size < 0) return status::ok;
  const std::uint64_t in_file = size > at ? static_cast<std::uint64_t>(size - at) : 0;
  if (in_file >= left * item_size()) return status::ok;
  // Short: read the rest as the reads would, only to report how much of it there is.
  const std::size_t step = items_before(buffer_pixels_);
  const std::size_t items_read = frame_items_read_;
  for (std::size_t done = 0; done < left; done += step) {
    const int st = read_items(header, std::min(step, left - done));
    if (st != status::ok) return st;
  }
  // The file grew meanwhile and the samples are all there: back to their start.
  frame_items_read_ = items_read;
  platform::set_file_offset(file, at);
  return status::ok;
}

std::uint64_t his_sequence::unannounced_frames() {
  std::FILE* file = his_file_.get();
  if (!file || read_once_ || !has_samples(pixel_type_)) return 0;
  std::int64_t at = platform::file_offset(file);
  const std::int64_t size = platform::regular_file_size(file);
  const std::uint64_t sample_bytes = frame_items() * item_size();
  std::uint64_t count = 0;
  while (at >= 0 && size - at >= static_cast<std::int64_t>(header_size)) {
    unsigned char raw[header_size];
    platform::set_file_offset(file, at);
    if (std::fread(raw, 1, header_size, file) != header_size) break;
    HIS_Header h;
    decode_his_header(raw, h);
    if (h.width != width_ || h.height != height_ || h.pixel_type != pixel_type_) break;
    const std::uint64_t frame_bytes = header_size + h.comment_length + sample_bytes;
    if (frame_bytes > static_cast<std::uint64_t>(size - at)) break;
    ++count;
    at += static_cast<std::int64_t>(frame_bytes);
  }
  return count;
}
