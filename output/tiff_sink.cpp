// The writer's in-memory TIFF file. libtiff encodes each file into a memory sink reused across
// frames, with the frame's plane in place where the strips go, so the rows are not copied; the file
// then goes to disk in 256 KiB writes, each chunk's pixels computed just before it into a piece
// buffer of the same size. The plane's pages in the sink are never touched: a frame costs the
// memory of one piece, not of a whole plane (fresh pages are slow to fault in on the machines this
// runs on). Written straight to a file, libtiff makes a seek and a write per row, which costs far
// more than the encoding itself.
#include "output/tiff_sink.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/platform.h"

namespace output::detail {

namespace {

constexpr std::size_t header_bytes = 8;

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

constexpr std::size_t write_chunk = std::size_t{1} << 18;

// Writes all of parts[0] to parts[count - 1], however the kernel splits it.
bool write_all(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    for (; count > 0 && left >= parts->iov_len; ++parts, --count) left -= parts->iov_len;
    if (count > 0) {
      parts->iov_base = static_cast<unsigned char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

// Writes the file in 256 KiB chunks (measured faster here than 64 KiB or whole frames). With a
// filler, each chunk's part of the plane (bytes plane_begin to plane_end of the file) is
// computed into the piece buffer just before the chunk goes out, so the kernel copies it from
// cache, and goes out from there between the sink's bytes around it.
// Returns false with errno set on a failed write, and with errno 0 when the filler gave up.
bool write_chunks(int fd, const tiff_sink& sink, std::size_t plane_begin, std::size_t plane_end,
                  const plane_filler* filler) {
  for (std::size_t at = 0; at < sink.size; at += write_chunk) {
    const std::size_t end = std::min(sink.size, at + write_chunk);
    iovec parts[3];
    int count = 0;
    const auto add = [&](const void* data, std::size_t size) {
      if (size > 0) parts[count++] = iovec{const_cast<void*>(data), size};
    };
    const std::size_t from = std::max(at, plane_begin);
    const std::size_t to = std::min(end, plane_end);
    if (filler && from < to) {
      // Chunks start at multiples of 256 KiB and the plane at byte 8, so `first` is even.
      if (!filler->fill(filler->context, (from - plane_begin) / 2, (to - from) / 2,
                        sink.pieces.get())) {
        errno = 0;
        return false;
      }
      add(sink.data.get() + at, from - at);
      add(sink.pieces.get(), to - from);
      add(sink.data.get() + to, end - to);
    } else {
      add(sink.data.get() + at, end - at);
    }
    if (!write_all(fd, parts, count)) return false;
  }
  return true;
}

}  // namespace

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

std::uint16_t* frame_plane(tiff_sink& sink, std::size_t samples, std::size_t rows) {
  // Directory: 12 entries, StripOffsets and StripByteCounts of up to 8 bytes a row, the texts.
  const std::size_t directory = 4096 + 16 * rows;
  if (!sink_reserve(sink, header_bytes + 2 * samples + directory)) return nullptr;
  sink.retired.reset();
  if (!sink.pieces) sink.pieces = allocate_large<std::uint16_t>(write_chunk / 2);
  if (!sink.pieces) return nullptr;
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

sink_result write_frame_to(tiff_sink& sink, int fd, const char* name, std::int32_t width,
                           std::int32_t height, const char* description, const std::uint16_t* plane,
                           const plane_filler* filler) {
  const std::size_t samples = static_cast<std::size_t>(width > 0 ? width : 0) *
                              static_cast<std::size_t>(height > 0 ? height : 0);
  const auto fill_all = [&] {
    const bool filled =
        !filler || samples == 0 ||
        filler->fill(filler->context, 0, samples, const_cast<std::uint16_t*>(plane));
    filler = nullptr;
    return filled;
  };
  // Raw strips of a plane inside the sink are not copied, so libtiff can encode the file before
  // the samples exist; any other plane is filled first.
  const bool embedded =
      sink.data && sink.pieces &&
      reinterpret_cast<const unsigned char*>(plane) == sink.data.get() + header_bytes;
  if (!embedded && !fill_all()) return sink_result::filler_gave_up;
  bool encoded = encode_into_sink(sink, name, width, height, description, plane, 2 * samples);
  if (!encoded && sink.misplaced) {
    // The plane is intact (nothing was let onto it); encode from a filled copy outside the sink.
    if (!fill_all()) return sink_result::filler_gave_up;
    large_buffer<std::uint16_t> copy = allocate_large<std::uint16_t>(samples, false);
    if (copy) {
      if (samples > 0) std::memcpy(copy.get(), plane, 2 * samples);
      encoded = encode_into_sink(sink, name, width, height, description, copy.get(), 0);
    }
  }
  if (encoded && embedded && sink.retired) {
    // The sink grew while encoding: the new buffer holds a stale copy of the plane.
    if (!fill_all()) return sink_result::filler_gave_up;
    if (samples > 0) std::memcpy(sink.data.get() + header_bytes, plane, 2 * samples);
  }
  sink.retired.reset();
  if (!encoded) return sink_result::encode_failed;

  // The file's size is known now: having its blocks allocated in one call makes the writes that
  // follow cheaper (about 6% of the input and output time here).
  platform::preallocate(fd, sink.size);
  if (!write_chunks(fd, sink, header_bytes, header_bytes + 2 * samples, filler)) {
    return errno == 0 ? sink_result::filler_gave_up : sink_result::write_failed;
  }
  return sink_result::written;
}

}  // namespace output::detail
