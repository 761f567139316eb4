// What is the same on every system about identity: a content's identity in words.
#include "common/identity.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "common/files.h"

// The header alone, its functions compiled in: the static and Windows programs link no libxxhash.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace platform {

// All four fields come from a single facts_of call, and the file itself is never opened.
std::optional<content_id> content_identity(const std::string& path) {
  detail::file_facts f;
  if (!detail::facts_of(path, f) || !f.regular) return std::nullopt;
  return content_id{f.size, f.modified, f.changed, f.file};
}

std::string content_hash(const std::string& path) {
  detail::file_facts f;
  // Checked before the open because open_for_reading accepts FIFOs, and opening one can block
  // until a writer appears.
  if (!detail::facts_of(path, f) || !f.regular) return {};
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(open_for_reading(path.c_str()),
                                                           &std::fclose);
  if (!in) return {};
  const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(),
                                                                              &XXH3_freeState);
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return {};
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    // An empty file skips the update and still yields 32 digits, so an empty result means failure
    // only.
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (got > 0 && XXH3_128bits_update(state.get(), buffer.data(), got) != XXH_OK) return {};
    // A short count means end of file or an error, which ferror tells apart below; a file of
    // exactly 1 MiB takes a second read that returns 0.
    if (got < buffer.size()) break;
  }
  if (std::ferror(in.get())) return {};
  XXH128_canonical_t canonical;
  // The canonical form is big-endian, so the text does not depend on the machine's byte order.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : canonical.digest) {
    // High half first: byte 0xa7 becomes "a7".
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace platform
