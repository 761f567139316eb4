// The directory each sequence is converted into, and the plans refused because of them.
#include "batch/batch_plan.h"

namespace batch {

std::string directory_name(const std::string& sequence, bool ending_any_case) {
  std::string base = sequence;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  const auto slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base.erase(0, slash + 1);
  const std::string ending = ".his";
  if (ending_any_case ? ends_in_his(base)
                      : base.size() >= ending.size() &&
                            base.compare(base.size() - ending.size(), ending.size(), ending) == 0) {
    base.erase(base.size() - ending.size());
  } else {
    base += ".out";
  }
  if (base.empty() || base == "." || base == "..") return {};
  return base;
}

std::string directory_of(const options& o, const std::string& sequence) {
  return o.out_dir + "/" + directory_name(sequence, o.ending_any_case);
}

std::string refusal(const options& o, const std::function<std::string(const std::string&)>& stored,
                    const std::function<bool(const std::string&, const std::string&)>& same) {
  // A name the system stores as nothing (Windows drops the trailing dots and blanks of ". ")
  // would be the output directory itself.
  std::vector<std::string> names;
  for (const std::string& sequence : o.sequences) {
    const std::string name = directory_name(sequence, o.ending_any_case);
    names.push_back(name.empty() ? name : stored(name));
    if (names.back().empty()) {
      return "dralvex-batch: " + sequence +
             ": its name gives no directory of its own to convert it into; nothing converted\n";
    }
  }
  // A few hundred sequences at most: every pair is compared, by the system's own rule.
  for (std::size_t k = 0; k < o.sequences.size(); ++k) {
    for (std::size_t earlier = 0; earlier < k; ++earlier) {
      if (same(names[earlier], names[k])) {
        return "dralvex-batch: " + o.sequences[k] + " and " + o.sequences[earlier] +
               " would both be converted into " + directory_of(o, o.sequences[k]) +
               "; nothing converted\n";
      }
    }
  }
  return {};
}

std::string unmatched_refusal(const options& o,
                              const std::function<bool(const std::string&)>& exists) {
  for (const std::string& sequence : o.sequences) {
    if (sequence.find_first_of("*?") != std::string::npos && !exists(sequence)) {
      return "dralvex-batch: nothing matches " + sequence + "; nothing converted\n";
    }
  }
  return {};
}

}  // namespace batch
