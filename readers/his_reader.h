// HIS sequence reader: the header record of a frame and the sequence, read first for its header
// and then frame by frame.
//
// A HIS file is a plain run of frames, all numbers little-endian. Each frame is a 64-byte header,
// comment_length bytes of comment and the samples: frame_read_count u16 samples (pixel type 2) or
// frame_read_count bytes of packed 12-bit samples (pixel type 6), none for other pixel types.
// The first frame's header is also the sequence header: its image_count is the frame count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/allocation.h"
#include "common/pixel_types.h"
#include "readers/input_file.h"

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

// Items per frame by the first header's layout: width x height samples for type 2,
// packed12_bytes(width x height) for type 6, else 0. Exact for every non-negative width and
// height.
std::int32_t his_frame_read_count(const HIS_Header& first);

// Where the pixels of a piece lie in the frame buffer and how many items (samples or packed
// bytes) they take. The piece that ends a packed frame of an odd pixel count is one byte short
// of a whole group.
struct his_piece {
  const void* data = nullptr;
  std::size_t items = 0;
};

// A HIS sequence being read: its first header, then its frames one after another, each in pieces
// into one frame buffer sized once from the first header. Its state is its own.
//
// On any failure of the frame calls the status's diagnostic is printed, the file is closed, and
// `header` holds no comment, except after -21, which leaves it as it was.
class his_sequence {
 public:
  // Opens `path`, reads the first header and its comment into `header` (which must hold no
  // comment) and closes the file again; `path` must outlive the sequence. A sequence that cannot
  // be read again from its start (a pipe, a FIFO, a socket) stays open instead, and the header
  // read here is also frame 1's. Returns status::ok or a nonzero status after printing its
  // diagnostic; on failure `header` holds no comment.
  [[nodiscard]] int read_first_header(const char* path, HIS_Header& header);
  // Applies the sizing rule to the first header: allocates the frame buffer, for a whole frame or
  // for `piece_pixels` pixels when that is fewer (an even number, so that packed pieces are whole
  // groups). Returns false, after a message on stderr naming the buffer and its size, when the
  // buffer cannot be allocated.
  [[nodiscard]] bool allocate_frame_buffer(std::size_t piece_pixels = SIZE_MAX);
  // Opens the sequence again, at its first byte, for the frames: the first header is read again
  // as the header of frame 1. A stream read once goes on where the first header left it, and
  // frame 1's header is the one already read. Returns false, printing nothing, when it cannot be
  // opened.
  [[nodiscard]] bool open_frames();

  // The header and comment of the next frame, into `header`; the file is then at its samples.
  [[nodiscard]] int next_frame_header(HIS_Header& header);
  // Whether the file holds the rest of the current frame's samples, so that a short frame is
  // found before anything is made of it. Returns status::ok when it does, or when its size
  // cannot be known (a pipe: the reads then find a short frame); otherwise reads what there is
  // as the reads would and returns their status, -14 with " Error reading at %d" counting the
  // frame's items. After status::ok the file is where it was.
  [[nodiscard]] int check_frame_in_file(HIS_Header& header);
  // The next `pixels` pixels of the current frame (at most the buffer's; an even number unless
  // they reach the end of the frame), read into the frame buffer.
  [[nodiscard]] int read_pixels(HIS_Header& header, std::size_t pixels, his_piece& piece);

  // After the announced frames of a regular file: how many whole frames of the first header's
  // layout follow (each a header with the first header's width, height and pixel type 2 or 6,
  // its comment and its samples, all within the file). Reads only their headers; 0 for a stream,
  // which is never read past its announced frames, and for anything else that follows.
  std::uint64_t unannounced_frames();

  // Items per frame (his_frame_read_count of the first header).
  std::int32_t frame_read_count() const { return frame_read_count_; }
  // Whether the sequence is open for its frames.
  bool is_open() const { return his_file_ != nullptr; }

 private:
  friend struct his_sequence_probe;  // the tests' look at where the file stands
  std::size_t frame_items() const;
  std::size_t item_size() const;
  std::size_t items_before(std::size_t pixels) const;
  void* frame_buffer();
  int read_items(HIS_Header& header, std::size_t items);

  const char* path_ = nullptr;
  file_ptr his_file_;
  std::int32_t frame_read_count_ = 0;  // samples (type 2) or bytes (type 6) per frame, else 0
  large_buffer<std::uint16_t> frame_samples_;  // pixel type 2 only
  large_buffer<unsigned char> frame_packed_;   // pixel type 6 only
  std::size_t buffer_pixels_ = 0;  // pixels the frame buffer holds: a frame or a piece of one
  std::int16_t pixel_type_ = 0;    // the first header's, which every frame must repeat
  std::int64_t pixel_count_ = 0;   // the first header's width x height, which every frame repeats
  std::int16_t width_ = 0, height_ = 0;  // the first header's
  std::uint32_t frames_read_ = 0;        // frames read completely
  std::size_t frame_pixels_read_ = 0;    // pixels of the current frame read so far
  std::size_t frame_items_read_ = 0;  // items (samples or bytes) of the current frame read so far
  // A stream read once: the first header's bytes and comment, given again as frame 1's.
  bool read_once_ = false;
  bool first_header_pending_ = false;
  unsigned char first_raw_[64] = {};
  std::unique_ptr<char[]> first_comment_;
};
