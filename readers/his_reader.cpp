// HIS sequence reader: header decoding, the frame buffer's sizing rule and the frame-by-frame read.
#include "readers/his_reader.h"

#include <cstdio>
#include <cstring>

#include "readers/status.h"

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

}  // namespace

std::int32_t his_frame_read_count(const HIS_Header& first) {
  const std::int64_t pixels = first.pixel_count();
  if (pixels <= 0) return 0;
  switch (first.pixel_type) {
    case pixel_type_16bit:
      return static_cast<std::int32_t>(pixels);
    case pixel_type_packed12:
      return static_cast<std::int32_t>(pixels * 3 / 2);
    default:
      return 0;
  }
}

bool setup_frame_buffer(his_sequence& seq, const HIS_Header& first) {
  seq.pixel_type = first.pixel_type;
  seq.pixel_count = first.pixel_count();
  seq.frame_read_count = his_frame_read_count(first);
  const auto count = static_cast<std::size_t>(seq.frame_read_count);
  if (first.pixel_type == pixel_type_16bit) {
    seq.frame_samples = try_alloc<std::uint16_t>(count);
    if (seq.frame_samples) return true;
    std::fprintf(stderr, "cannot allocate %zu bytes for the frame buffer\n", 2 * count);
    return false;
  }
  if (first.pixel_type == pixel_type_packed12) {
    seq.frame_packed = try_alloc<unsigned char>(count);
    if (seq.frame_packed) return true;
    std::fprintf(stderr, "cannot allocate %zu bytes for the frame buffer\n", count);
    return false;
  }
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

int read_his_frame(his_sequence& seq, HIS_Header& header) {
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
  if (st == status::ok) {
    const auto count = static_cast<std::size_t>(seq.frame_read_count);
    std::size_t got = count;
    if (header.pixel_type == pixel_type_16bit) {
      got = std::fread(seq.frame_samples.get(), sizeof(std::uint16_t), count, file);
    } else if (header.pixel_type == pixel_type_packed12) {
      got = std::fread(seq.frame_packed.get(), 1, count, file);
    }
    if (got != count) {
      std::fprintf(stderr, " Error reading at %lld\n", static_cast<long long>(got));
      header.comment.reset();
      st = status::frame_samples_short;
    }
  }
  if (st != status::ok) {
    seq.his_file.reset();
    return st;
  }
  seq.frames_read = frame_number;
  return status::ok;
}
