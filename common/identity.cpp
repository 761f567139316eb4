// What is the same on every system about identity: a content's identity in words.
#include "common/identity.h"

namespace platform {

std::string content_identity(const std::string& path) {
  detail::file_facts f;
  if (!detail::facts_of(path, f) || !f.regular) return {};
  // The change time too, which no one can set back by hand: content replaced in place with its
  // modification time restored is another content.
  return "size " + std::to_string(f.size) + " modified " + f.modified + " changed " + f.changed +
         " file " + f.file;
}

}  // namespace platform
