// HIS sequence reader: header decoding, the frame buffer's sizing rule and the frame-by-frame read.
#include "readers/his_reader.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "common/platform.h"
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

// Allocates and reads the comment of `h`; prints the diagnostic and returns nonzero on failure.
int read_comment(std::FILE* file, std::unique_ptr<char[]>& comment, std::uint16_t length) {
  auto text = try_alloc<char>(std::size_t{length} + 1);
  if (!text) {
    std::fputs("Connot allocate memory (HIS_Header.comment)\n", stderr);
    return status::comment_alloc_failed;
  }
  if (std::fread(text.get(), 1, length, file) != length) {
    std::fputs("EOF found (comment)\n", stderr);
    return status::comment_short;
  }
  text[length] = '\0';
  comment = std::move(text);
  return status::ok;
}

std::size_t frame_items(const his_sequence& seq) {
  const bool has_samples =
      seq.pixel_type == pixel_type_16bit || seq.pixel_type == pixel_type_packed12;
  return has_samples ? static_cast<std::size_t>(seq.frame_read_count) : 0;
}

std::size_t item_size(const his_sequence& seq) {
  return seq.pixel_type == pixel_type_16bit ? sizeof(std::uint16_t) : 1;
}

// Items of a frame that hold its first `pixels` pixels: samples, or packed bytes (the last group
// of a frame of an odd pixel count is one byte short).
std::size_t items_before(const his_sequence& seq, std::size_t pixels) {
  return seq.pixel_type == pixel_type_packed12 ? packed12_bytes(pixels) : pixels;
}

// The frame buffer of either pixel type.
void* frame_buffer(his_sequence& seq) {
  return seq.frame_samples ? static_cast<void*>(seq.frame_samples.get())
                           : static_cast<void*>(seq.frame_packed.get());
}

// Reads `items` items into the start of the frame buffer.
int read_items(his_sequence& seq, HIS_Header& header, std::size_t items) {
  const std::size_t got =
      items == 0 ? 0 : std::fread(frame_buffer(seq), item_size(seq), items, seq.his_file.get());
  seq.frame_items_read += got;
  if (got != items) {
    // Counted over the whole frame, as one block read of the frame would count them.
    std::fprintf(stderr, " Error reading at %lld\n", static_cast<long long>(seq.frame_items_read));
    header.comment.reset();
    seq.his_file.reset();
    return status::frame_samples_short;
  }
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

bool setup_frame_buffer(his_sequence& seq, const HIS_Header& first, std::size_t piece_pixels) {
  seq.pixel_type = first.pixel_type;
  seq.pixel_count = first.pixel_count();
  seq.frame_read_count = his_frame_read_count(first);
  if (seq.pixel_type != pixel_type_16bit && seq.pixel_type != pixel_type_packed12) return true;
  const auto frame_pixels = static_cast<std::size_t>(seq.pixel_count > 0 ? seq.pixel_count : 0);
  seq.buffer_pixels = frame_pixels < piece_pixels ? frame_pixels : piece_pixels;
  const std::size_t count = items_before(seq, seq.buffer_pixels);
  if (first.pixel_type == pixel_type_16bit) {
    seq.frame_samples = allocate_large<std::uint16_t>(count);
  } else {
    seq.frame_packed = allocate_large<unsigned char>(count);
  }
  if (seq.frame_samples || seq.frame_packed) return true;
  std::fprintf(stderr, "cannot allocate %zu bytes for the frame buffer\n", count * item_size(seq));
  return false;
}

bool open_his_frames(his_sequence& seq, const char* path) {
  seq.his_file.reset(std::fopen(path, "rb"));
  if (!seq.his_file) return false;
  // Unbuffered: the samples come in large pieces, which stdio would otherwise split into an
  // unaligned read through its buffer and a direct read, two system calls a piece.
  std::setvbuf(seq.his_file.get(), nullptr, _IONBF, 0);
  seq.frames_read = 0;
  return true;
}

int read_his_header(const char* path, HIS_Header& header) {
  file_ptr file(std::fopen(path, "rb"));
  if (!file) {
    std::printf("can not open %s for input\n", path);
    return status::cannot_open;
  }
  unsigned char raw[header_size];
  if (std::fread(raw, 1, header_size, file.get()) != header_size) return his_header_short();
  decode_his_header(raw, header);
  if (!sizes_valid(header)) return status::his_negative_size;
  return read_comment(file.get(), header.comment, header.comment_length);
}

int read_his_frame_header(his_sequence& seq, HIS_Header& header) {
  std::FILE* file = seq.his_file.get();
  const std::uint32_t frame_number = seq.frames_read + 1;
  unsigned char raw[header_size];
  if (std::fread(raw, 1, header_size, file) != header_size) {
    seq.his_file.reset();
    return his_header_short();
  }
  decode_his_header(raw, header);
  header.comment.reset();

  int st = status::ok;
  if (!sizes_valid(header)) {
    st = status::his_negative_size;
  } else if (header.pixel_type != seq.pixel_type || header.pixel_count() != seq.pixel_count) {
    // The frame buffer, the output plane and the calibration check all rest on the first
    // header's layout; a frame of another layout would be read with the wrong count.
    std::fprintf(stderr,
                 "frame %u: pixel type %d, %d x %d pixels; the sequence has pixel type %d, "
                 "%lld pixels per frame\n",
                 frame_number, header.pixel_type, header.width, header.height, seq.pixel_type,
                 static_cast<long long>(seq.pixel_count));
    st = status::frame_mismatch;
  } else {
    st = read_comment(file, header.comment, header.comment_length);
  }
  if (st != status::ok) {
    seq.his_file.reset();
    return st;
  }
  seq.frame_pixels_read = 0;
  seq.frame_items_read = 0;
  if (frame_items(seq) == 0) ++seq.frames_read;  // nothing more to read of this frame
  return status::ok;
}

int read_his_pixels(his_sequence& seq, HIS_Header& header, std::size_t pixels, his_piece& piece) {
  [[maybe_unused]] const auto frame_pixels = static_cast<std::size_t>(seq.pixel_count);
  assert(pixels <= seq.buffer_pixels && pixels <= frame_pixels - seq.frame_pixels_read);
  const std::size_t end = seq.frame_pixels_read + pixels;
  const std::size_t items = items_before(seq, end) - seq.frame_items_read;
  piece.data = frame_buffer(seq);
  piece.items = items;
  const int st = read_items(seq, header, items);
  if (st != status::ok) return st;
  seq.frame_pixels_read = end;
  if (items > 0 && seq.frame_items_read == frame_items(seq)) ++seq.frames_read;
  return status::ok;
}

int check_his_frame_in_file(his_sequence& seq, HIS_Header& header) {
  std::FILE* file = seq.his_file.get();
  const off_t at = ::ftello(file);
  const std::int64_t size = platform::regular_file_size(::fileno(file));
  const std::size_t left = frame_items(seq) - seq.frame_items_read;
  if (at < 0 || size < 0) return status::ok;
  const std::uint64_t in_file = size > at ? static_cast<std::uint64_t>(size - at) : 0;
  if (in_file >= left * item_size(seq)) return status::ok;
  // Short: read the rest as the reads would, only to report how much of it there is.
  const std::size_t step = items_before(seq, seq.buffer_pixels);
  const std::size_t items_read = seq.frame_items_read;
  for (std::size_t done = 0; done < left; done += step) {
    const int st = read_items(seq, header, std::min(step, left - done));
    if (st != status::ok) return st;
  }
  // The file grew meanwhile and the samples are all there: back to their start.
  seq.frame_items_read = items_read;
  ::fseeko(file, at, SEEK_SET);
  return status::ok;
}

int read_his_frame(his_sequence& seq, HIS_Header& header, his_piece& frame) {
  int st = read_his_frame_header(seq, header);
  if (st == status::ok) st = check_his_frame_in_file(seq, header);
  if (st != status::ok) return st;
  frame = his_piece{};
  if (frame_items(seq) == 0) return status::ok;
  return read_his_pixels(seq, header, static_cast<std::size_t>(seq.pixel_count), frame);
}
