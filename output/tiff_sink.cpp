// The writer's in-memory TIFF file. libtiff encodes each frame's file into a memory sink reused
// across frames before the samples exist: the header and the directory are known before the
// first sample, which lets the samples go to the file piece by piece as they are made. The sink
// keeps no strips: it recognises them by their place in the file and drops what libtiff writes
// there, so a frame costs no plane's worth of memory here (fresh pages are slow to fault in on the
// machines this runs on), and then checks that the directory puts the strips where the samples
// go. Written straight to a file, libtiff makes a seek and a write per row, which costs far more
// than the encoding itself.
#include "output/tiff_sink.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace output::detail {

namespace {

constexpr std::size_t page = 4096;

// Where the sink keeps the file's byte at `offset`, or for an `offset` within the strips, how
// much of `data` the file up to there takes.
std::size_t kept_bytes(const tiff_sink& sink, std::size_t offset) {
  const std::size_t strips_end = header_bytes + sink.strip_bytes;
  if (offset <= header_bytes) return offset;
  if (offset < strips_end) return header_bytes;
  return sink.after_at + (offset - strips_end);
}

bool sink_reserve(tiff_sink& sink, std::size_t needed) {
  if (needed <= sink.capacity) return true;
  const std::size_t capacity = std::max({needed, 2 * sink.capacity, std::size_t{1} << 16});
  // Small pages: only the header and the directory are written.
  large_buffer<unsigned char> grown = allocate_large<unsigned char>(capacity, false);
  if (!grown) return false;
  if (sink.capacity > 0) std::memcpy(grown.get(), sink.data.get(), sink.capacity);
  sink.data = std::move(grown);
  sink.capacity = capacity;
  return true;
}

// Puts the file's bytes [begin, end) from `source` (zeros when null) where the sink keeps them;
// those where the strips lie are counted instead.
bool put(tiff_sink& sink, std::size_t begin, std::size_t end, const unsigned char* source) {
  const std::size_t strips_end = header_bytes + sink.strip_bytes;
  if (begin < strips_end && end > header_bytes) {
    sink.dropped += std::min(end, strips_end) - std::max(begin, header_bytes);
  }
  if (!sink_reserve(sink, kept_bytes(sink, end))) return false;
  const auto copy = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    unsigned char* target = sink.data.get() + kept_bytes(sink, from);
    if (source) {
      std::memcpy(target, source + (from - begin), to - from);
    } else {
      std::memset(target, 0, to - from);
    }
  };
  copy(begin, std::min(end, header_bytes));
  copy(std::max(begin, strips_end), end);
  return true;
}

// The `count` bytes at `offset` of the file as kept; null where they are not all kept.
const unsigned char* kept_at(const tiff_sink& sink, std::size_t offset, std::size_t count) {
  const std::size_t strips_end = header_bytes + sink.strip_bytes;
  if (offset > sink.size || count > sink.size - offset) return nullptr;
  if (sink.strip_bytes > 0 && offset < strips_end && offset + count > header_bytes) return nullptr;
  return sink.data.get() + kept_bytes(sink, offset);
}

tiff_sink& sink_of(thandle_t handle) {
  return *static_cast<tiff_sink*>(handle);
}

tmsize_t sink_read(thandle_t handle, void* buffer, tmsize_t count) {
  tiff_sink& sink = sink_of(handle);
  if (count <= 0 || sink.position >= sink.size) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(count), sink.size - sink.position);
  const unsigned char* kept = kept_at(sink, sink.position, n);
  if (!kept) {
    sink.failed = true;  // the strips' bytes are not kept
    return -1;
  }
  std::memcpy(buffer, kept, n);
  sink.position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t sink_write(thandle_t handle, void* buffer, tmsize_t count) {
  tiff_sink& sink = sink_of(handle);
  if (count < 0) return -1;
  const auto n = static_cast<std::size_t>(count);
  // A seek past the end leaves a gap that a file would read as zeros.
  const bool stored =
      (sink.position <= sink.size || put(sink, sink.size, sink.position, nullptr)) &&
      put(sink, sink.position, sink.position + n, static_cast<const unsigned char*>(buffer));
  if (!stored) {
    sink.failed = true;
    return -1;
  }
  sink.position += n;
  sink.size = std::max(sink.size, sink.position);
  return count;
}

toff_t sink_seek(thandle_t handle, toff_t offset, int whence) {
  tiff_sink& sink = sink_of(handle);
  switch (whence) {
    case SEEK_SET:
      sink.position = static_cast<std::size_t>(offset);
      break;
    case SEEK_CUR:
      sink.position += static_cast<std::size_t>(offset);
      break;
    case SEEK_END:
      sink.position = sink.size + static_cast<std::size_t>(offset);
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return sink.position;
}

int sink_close(thandle_t) {
  return 0;
}

toff_t sink_size(thandle_t handle) {
  return sink_of(handle).size;
}

int sink_map(thandle_t, void**, toff_t*) {
  return 0;
}

void sink_unmap(thandle_t, void*, toff_t) {}

// Makes the ten tag settings and writes one raw strip per row into an open handle, every row
// from the sink's dummy row: the sink drops the strips' bytes whatever they are. Returns false
// as soon as libtiff reports a failure.
bool encode_tiff_frame(TIFF* tif, tiff_sink& sink, std::int32_t width, std::int32_t height,
                       const char* description) {
  const bool tags_set =
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) == 1 &&
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) == 1 &&
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) == 1 &&
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1 &&
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t{1}) == 1 &&
      TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
      TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description) == 1 &&
      TIFFSetField(tif, TIFFTAG_ARTIST, "dralvex") == 1;
  if (!tags_set) return false;
  // libtiff refuses a zero-byte strip, so an empty frame gets its tags and no strip.
  if (width <= 0 || height <= 0) return true;
  const auto row_bytes = static_cast<tmsize_t>(2 * std::int64_t{width});
  for (std::int32_t r = 0; r < height; ++r) {
    if (TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(r), sink.row.get(), row_bytes) !=
        row_bytes) {
      return false;
    }
  }
  return true;
}

// A SHORT or LONG value of the file, in its byte order.
std::uint32_t value_at(const unsigned char* p, bool little_endian, bool is_short) {
  const int bytes = is_short ? 2 : 4;
  std::uint32_t value = 0;
  for (int k = 0; k < bytes; ++k) {
    const int shift = little_endian ? 8 * k : 8 * (bytes - 1 - k);
    value |= std::uint32_t{p[k]} << shift;
  }
  return value;
}

// Whether the directory's entry `tag` holds `rows` values, the r-th of them first + r x step.
bool strip_entry_is(const tiff_sink& sink, std::size_t directory, bool little, std::uint16_t tag,
                    std::size_t rows, std::uint64_t first, std::uint64_t step) {
  const unsigned char* head = kept_at(sink, directory, 2);
  if (!head) return false;
  const std::uint32_t entries = value_at(head, little, true);
  const unsigned char* entry = kept_at(sink, directory + 2, 12 * std::size_t{entries});
  if (!entry) return false;
  for (std::uint32_t k = 0; k < entries; ++k, entry += 12) {
    if (value_at(entry, little, true) != tag) continue;
    const std::uint32_t type = value_at(entry + 2, little, true);
    if ((type != 3 && type != 4) || value_at(entry + 4, little, false) != rows) return false;
    const std::size_t size = type == 3 ? 2 : 4;
    // Values that fit in the entry's last four bytes are held there.
    const unsigned char* values =
        rows * size <= 4 ? entry + 8
                         : kept_at(sink, value_at(entry + 8, little, false), rows * size);
    if (!values) return false;
    for (std::size_t r = 0; r < rows; ++r) {
      if (value_at(values + r * size, little, type == 3) != first + r * step) return false;
    }
    return true;
  }
  return false;
}

// Whether the file's strips lie where the samples are sent: one per row, back to back from
// header_bytes, and nothing else written there.
bool strips_in_place(const tiff_sink& sink, std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return sink.dropped == 0;
  if (sink.dropped != sink.strip_bytes) return false;
  const unsigned char* header = kept_at(sink, 0, header_bytes);
  if (!header || header[0] != header[1] || (header[0] != 'I' && header[0] != 'M')) return false;
  const bool little = header[0] == 'I';
  const std::size_t directory = value_at(header + 4, little, false);
  const auto rows = static_cast<std::size_t>(height);
  const std::uint64_t row_bytes = 2 * static_cast<std::uint64_t>(width);
  return strip_entry_is(sink, directory, little, TIFFTAG_STRIPOFFSETS, rows, header_bytes,
                        row_bytes) &&
         strip_entry_is(sink, directory, little, TIFFTAG_STRIPBYTECOUNTS, rows, row_bytes, 0);
}

}  // namespace

bool reserve_frame(tiff_sink& sink, std::int32_t width, std::int32_t height) {
  const auto row_bytes = 2 * static_cast<std::size_t>(width > 0 ? width : 0);
  if (row_bytes > sink.row_capacity) {
    // Never touched: libtiff hands the row's address to the sink, which drops the bytes.
    sink.row = allocate_large<unsigned char>(row_bytes, false);
    sink.row_capacity = sink.row ? row_bytes : 0;
    if (!sink.row) return false;
  }
  // The directory: 12 entries, StripOffsets and StripByteCounts of up to 8 bytes a row, the texts;
  // up to a page before it, to stand at its file offset within a page.
  const auto rows = static_cast<std::size_t>(height > 0 ? height : 0);
  return sink_reserve(sink, header_bytes + page + 4096 + 16 * rows);
}

bool encode_frame(tiff_sink& sink, const char* name, std::int32_t width, std::int32_t height,
                  const char* description) {
  const std::size_t samples = static_cast<std::size_t>(width > 0 ? width : 0) *
                              static_cast<std::size_t>(height > 0 ? height : 0);
  sink.strip_bytes = 2 * samples;
  sink.after_at = header_bytes + sink.strip_bytes % page;
  sink.size = 0;
  sink.position = 0;
  sink.dropped = 0;
  sink.failed = false;
  if (samples > 0 && sink.row_capacity < 2 * static_cast<std::size_t>(width)) return false;
  TIFF* tif = TIFFClientOpen(name, "w", &sink, sink_read, sink_write, sink_seek, sink_close,
                             sink_size, sink_map, sink_unmap);
  if (!tif) return false;
  bool encoded = encode_tiff_frame(tif, sink, width, height, description);
  // The directory is written here, where its result can be seen; TIFFClose would hide it.
  encoded = encoded && TIFFFlush(tif) == 1;
  TIFFClose(tif);
  return encoded && !sink.failed && strips_in_place(sink, width, height);
}

}  // namespace output::detail
