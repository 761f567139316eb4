// Fuzzes the HIS sequence reader through the calls the command makes: the first header, the
// sizing rule, then for each frame its header, the completeness check and its pixels in pieces.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/status.h"
#include "fuzz/fuzz_support.h"
#include "readers/his_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz::header_pixels(data, size) > fuzz::max_pixels) return -1;
  const std::string path = fuzz::scratch_dir() + "/sequence.his";
  fuzz::write_file(path, data, size);
  HIS_Header header;
  his_sequence seq;
  if (seq.read_first_header(path.c_str(), header) != status::ok) return 0;
  // Small pieces, so that frames of a few hundred bytes already span several.
  constexpr std::size_t piece_pixels = 64;
  if (!seq.allocate_frame_buffer(piece_pixels)) return 0;
  if (!seq.open_frames()) return 0;
  const std::uint32_t frames = std::min(header.image_count(), std::uint32_t{64});
  for (std::uint32_t n = 0; n < frames; ++n) {
    if (seq.next_frame_header(header) != status::ok) break;
    if (seq.check_frame_in_file(header) != status::ok) break;
    const auto pixels =
        static_cast<std::size_t>(has_samples(header.pixel_type) ? header.pixel_count() : 0);
    int st = status::ok;
    for (std::size_t done = 0; st == status::ok && done < pixels; done += piece_pixels) {
      his_piece piece;
      st = seq.read_pixels(header, std::min(piece_pixels, pixels - done), piece);
    }
    if (st != status::ok) break;
  }
  return 0;
}
