// Fuzzes the HIS sequence reader: the first header, the sizing rule and a run of frames.
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "readers/his_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz::header_pixels(data, size) > fuzz::max_pixels) return -1;
  const std::string path = fuzz::scratch_dir() + "/sequence.his";
  fuzz::write_file(path, data, size);
  HIS_Header header;
  if (read_his_header(path.c_str(), header) != 0) return 0;
  his_sequence seq;
  if (!setup_frame_buffer(seq, header)) return 0;
  seq.his_file.reset(std::fopen(path.c_str(), "rb"));
  if (!seq.his_file) return 0;
  const std::uint32_t frames = header.image_count() < 64 ? header.image_count() : 64;
  for (std::uint32_t n = 0; n < frames; ++n) {
    if (read_his_frame(seq, header) != 0) break;
  }
  return 0;
}
