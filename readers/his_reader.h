// HIS sequence reader: the header record of a frame, the run-wide frame state and the two
// operations that read the first header and then every frame in turn.
//
// A HIS file is a plain run of frames, all numbers little-endian. Each frame is a 64-byte header,
// comment_length bytes of comment and the samples: frame_read_count u16 samples (pixel type 2) or
// frame_read_count bytes of packed 12-bit samples (pixel type 6), none for other pixel types.
// The first frame's header is also the sequence header: its image_count is the frame count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/large_buffer.h"
#include "readers/byte_io.h"

constexpr std::int16_t pixel_type_16bit = 2;
constexpr std::int16_t pixel_type_packed12 = 6;

// One 64-byte header as stored; every byte is kept, only a few fields are interpreted.
struct HIS_Header {
  unsigned char id[2] = {};            // bytes 0-1, not tested
  std::uint16_t comment_length = 0;    // bytes 2-3, read unsigned: 0 to 65535 comment bytes
  std::int16_t width = 0;              // bytes 4-5
  std::int16_t height = 0;             // bytes 6-7
  std::uint16_t field_8 = 0;           // bytes 8-9, not interpreted
  std::uint16_t field_10 = 0;          // bytes 10-11, not interpreted
  std::int16_t pixel_type = 0;         // bytes 12-13: 2 = 16-bit, 6 = packed 12-bit
  std::uint16_t image_count_low = 0;   // bytes 14-15
  std::uint16_t image_count_high = 0;  // bytes 16-17
  std::uint16_t field_18 = 0;          // bytes 18-19, not interpreted
  std::uint16_t field_20 = 0;          // bytes 20-21, not interpreted
  unsigned char field_22[42] = {};     // bytes 22-63, not interpreted
  std::unique_ptr<char[]> comment;     // comment_length bytes and a NUL, or null when none is held

  std::uint32_t image_count() const {
    return (std::uint32_t{image_count_high} << 16) | image_count_low;
  }
  // width x height; exact for every 16-bit value, negative only when one of them is.
  std::int64_t pixel_count() const { return std::int64_t{width} * height; }
};

// State shared by the driver and read_his_frame for one run. The frame buffer is sized once from
// the first header and refilled by every frame.
struct his_sequence {
  file_ptr his_file;
  std::int32_t frame_read_count = 0;  // samples (type 2) or bytes (type 6) per frame, else 0
  large_buffer<std::uint16_t> frame_samples;  // pixel type 2 only
  large_buffer<unsigned char> frame_packed;   // pixel type 6 only
  std::size_t buffer_items = 0;  // items the frame buffer holds: a frame or a piece of one
  std::int16_t pixel_type = 0;   // the first header's, which every frame must repeat
  std::int64_t pixel_count = 0;  // the first header's width x height, which every frame must repeat
  std::uint32_t frames_read = 0;     // frames read completely
  std::size_t frame_items_read = 0;  // items of the current frame's samples read so far
};

// Items per frame by the first header's layout: width x height samples for type 2,
// (3 x width x height) / 2 bytes for type 6 (an odd pixel count loses the last half byte), else 0.
// Exact for every non-negative width and height.
std::int32_t his_frame_read_count(const HIS_Header& first);

// Applies the sizing rule: records the first header's layout in `seq` and allocates the frame
// buffer, of frame_read_count items or of `buffer_items` when that is fewer (for reading a frame
// in pieces). Returns false, after a message on stderr naming the buffer and its size, when the
// buffer cannot be allocated.
[[nodiscard]] bool setup_frame_buffer(his_sequence& seq, const HIS_Header& first,
                                      std::size_t buffer_items = SIZE_MAX);

// Items of sample data per frame (frame_read_count for pixel types 2 and 6, else 0) and the size
// of one item in bytes (2 for 16-bit samples, 1 for packed bytes).
std::size_t his_frame_items(const his_sequence& seq);
std::size_t his_item_size(const his_sequence& seq);

// Opens `path`, reads the first header and its comment into `header` (which must hold no comment)
// and closes the file again. Returns status::ok or a nonzero status after printing its diagnostic;
// on failure `header` holds no comment.
[[nodiscard]] int read_his_header(const char* path, HIS_Header& header);

// Reads the next frame from seq.his_file into `header` and the frame buffer, which must hold a
// whole frame (set up without a smaller buffer_items). Returns status::ok or a nonzero status after
// printing its diagnostic and closing seq.his_file. After status -21 `header` is unchanged; after
// any other failure it holds no comment.
[[nodiscard]] int read_his_frame(his_sequence& seq, HIS_Header& header);

// The same in parts: the header and comment of the next frame, leaving seq.his_file at its
// samples, then its samples in pieces of `items` items (at most seq.buffer_items) each, in order,
// into the start of the frame buffer. Statuses, messages and cleanup as for read_his_frame;
// " Error reading at %d" counts the items of the whole frame.
[[nodiscard]] int read_his_frame_header(his_sequence& seq, HIS_Header& header);
[[nodiscard]] int read_his_samples(his_sequence& seq, HIS_Header& header, std::size_t items);

// The frame buffer: 16-bit samples for pixel type 2, packed bytes for type 6, else null.
const void* his_frame_buffer(const his_sequence& seq);

// Whether the file still holds the rest of the current frame's samples (true when its size
// cannot be known), so that a short frame can be found before its output file is created.
bool his_samples_in_file(const his_sequence& seq);
