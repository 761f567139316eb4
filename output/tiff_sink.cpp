// The writer's in-memory TIFF file. libtiff encodes each file into a memory sink reused across
// frames, with the frame's plane in place where the strips go, so the rows are not copied and the
// samples need not exist yet: the header and the directory are known before the first sample,
// which lets the samples go to the file piece by piece as they are made. The plane's pages in the
// sink are never touched: a frame costs no plane's worth of memory (fresh pages are slow to fault
// in on the machines this runs on). Written straight to a file, libtiff makes a seek and a write
// per row, which costs far more than the encoding itself.
#include "output/tiff_sink.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace output::detail {

namespace {

// Grows the sink to hold `needed` bytes; the whole old content is kept, including a plane that
// lies beyond the bytes written so far.
bool sink_reserve(tiff_sink& sink, std::size_t needed) {
  if (needed <= sink.capacity) return true;
  const std::size_t capacity = std::max({needed, 2 * sink.capacity, std::size_t{1} << 16});
  // Small pages: only the header and the directory are written, and a huge page would be
  // faulted in whole for the header's 8 bytes.
  large_buffer<unsigned char> grown = allocate_large<unsigned char>(capacity, false);
  if (!grown) return false;
  if (sink.capacity > 0) std::memcpy(grown.get(), sink.data.get(), sink.capacity);
  if (!sink.retired) sink.retired = std::move(sink.data);
  sink.data = std::move(grown);
  sink.capacity = capacity;
  return true;
}

tiff_sink& sink_of(thandle_t handle) {
  return *static_cast<tiff_sink*>(handle);
}

tmsize_t sink_read(thandle_t handle, void* buffer, tmsize_t count) {
  tiff_sink& sink = sink_of(handle);
  if (count <= 0 || sink.position >= sink.size) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(count), sink.size - sink.position);
  std::memcpy(buffer, sink.data.get() + sink.position, n);
  sink.position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t sink_write(thandle_t handle, void* buffer, tmsize_t count) {
  tiff_sink& sink = sink_of(handle);
  if (count < 0) return -1;
  const auto n = static_cast<std::size_t>(count);
  if (sink.misplaced) return -1;
  if (!sink_reserve(sink, sink.position + n)) {
    sink.failed = true;
    return -1;
  }
  unsigned char* target = sink.data.get() + sink.position;
  const auto* source = static_cast<const unsigned char*>(buffer);
  // A seek past the end leaves a gap that a file would read as zeros.
  const std::size_t gap_begin = std::min(sink.size, sink.position);
  if (source != target || gap_begin < sink.position) {
    // Data from inside the buffer that is not where it belongs, or anything else landing on
    // the plane (a gap's zeros included), would destroy rows still to come: stop here, and the
    // frame is encoded again from a copy of the plane.
    const bool from_inside = source >= sink.data.get() && source < sink.data.get() + sink.capacity;
    const bool onto_plane = gap_begin < sink.guard_end && sink.position + n > sink.guard_begin;
    if (from_inside || onto_plane) {
      sink.misplaced = true;
      return -1;
    }
    std::memset(sink.data.get() + gap_begin, 0, sink.position - gap_begin);
    std::memcpy(target, source, n);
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

}  // namespace

namespace {

// Makes the ten tag settings and writes every row of `plane` as one raw strip into an open
// handle. Rows are handed over unchanged, in the machine's byte order. Returns false as soon
// as libtiff reports a failure.
bool encode_tiff_frame(TIFF* tif, std::int32_t width, std::int32_t height, const char* description,
                       const std::uint16_t* plane) {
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
    void* row = const_cast<std::uint16_t*>(plane + std::int64_t{r} * width);
    if (TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(r), row, row_bytes) != row_bytes) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::uint16_t* frame_plane(tiff_sink& sink, std::size_t samples, std::size_t rows) {
  // Directory: 12 entries, StripOffsets and StripByteCounts of up to 8 bytes a row, the texts.
  const std::size_t directory = 4096 + 16 * rows;
  if (!sink_reserve(sink, header_bytes + 2 * samples + directory)) return nullptr;
  sink.retired.reset();
  return reinterpret_cast<std::uint16_t*>(sink.data.get() + header_bytes);
}

namespace {

bool encode_into_sink(tiff_sink& sink, const char* output_name, std::int32_t width,
                      std::int32_t height, const char* description, const std::uint16_t* plane,
                      std::size_t plane_bytes) {
  const auto* first = reinterpret_cast<const unsigned char*>(plane);
  const bool embedded = sink.data && first == sink.data.get() + header_bytes;
  sink.guard_begin = embedded ? header_bytes : 0;
  sink.guard_end = embedded ? header_bytes + plane_bytes : 0;
  sink.size = 0;
  sink.position = 0;
  sink.failed = false;
  sink.misplaced = false;
  TIFF* tif = TIFFClientOpen(output_name, "w", &sink, sink_read, sink_write, sink_seek, sink_close,
                             sink_size, sink_map, sink_unmap);
  if (!tif) return false;
  bool encoded = encode_tiff_frame(tif, width, height, description, plane);
  // The directory is written here, where its result can be seen; TIFFClose would hide it.
  encoded = encoded && TIFFFlush(tif) == 1;
  TIFFClose(tif);
  return encoded && !sink.failed;
}

}  // namespace

encoded encode_frame(tiff_sink& sink, const char* name, std::int32_t width, std::int32_t height,
                     const char* description, const std::uint16_t* plane) {
  const std::size_t samples = static_cast<std::size_t>(width > 0 ? width : 0) *
                              static_cast<std::size_t>(height > 0 ? height : 0);
  const bool embedded =
      sink.data && reinterpret_cast<const unsigned char*>(plane) == sink.data.get() + header_bytes;
  const bool done = encode_into_sink(sink, name, width, height, description, plane, 2 * samples);
  // Raw strips are not copied: the rows of a plane inside the sink were only pointed at, and the
  // buffer the sink had before it grew meanwhile is no longer needed.
  sink.retired.reset();
  if (done) return embedded ? encoded::around_plane : encoded::whole;
  return sink.misplaced ? encoded::misplaced : encoded::failed;
}

}  // namespace output::detail
