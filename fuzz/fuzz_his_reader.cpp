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
  if (read_his_header(path.c_str(), header) != status::ok) return 0;
  his_sequence seq;
  // Small pieces, so that frames of a few hundred bytes already span several.
  constexpr std::size_t piece_pixels = 64;
  if (!setup_frame_buffer(seq, header, piece_pixels)) return 0;
  if (!open_his_frames(seq, path.c_str())) return 0;
  const std::uint32_t frames = std::min(header.image_count(), std::uint32_t{64});
  for (std::uint32_t n = 0; n < frames; ++n) {
    if (read_his_frame_header(seq, header) != status::ok) break;
    if (check_his_frame_in_file(seq, header) != status::ok) break;
    const bool has_samples =
        header.pixel_type == pixel_type_16bit || header.pixel_type == pixel_type_packed12;
    const auto pixels = static_cast<std::size_t>(has_samples ? header.pixel_count() : 0);
    int st = status::ok;
    for (std::size_t done = 0; st == status::ok && done < pixels; done += piece_pixels) {
      his_piece piece;
      st = read_his_pixels(seq, header, std::min(piece_pixels, pixels - done), piece);
    }
    if (st != status::ok) break;
  }
  return 0;
}
