// The directory each sequence is converted into, and the plans refused because of them.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "batch/batch_plan.h"
#include "common/names.h"

namespace batch {

std::string base_name(const std::string& sequence, bool backslash_separates) {
  // On POSIX systems a backslash is a character of a name like any other.
  const std::string separators = backslash_separates ? "/\\" : "/";
  std::string base = sequence;
  while (!base.empty() && separators.find(base.back()) != std::string::npos) base.pop_back();
  const auto slash = base.find_last_of(separators);
  if (slash != std::string::npos) base.erase(0, slash + 1);
  return base;
}

std::string directory_name(const std::string& sequence, bool ending_any_case,
                           bool backslash_separates) {
  std::string base = base_name(sequence, backslash_separates);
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
  return o.out_dir + "/" + directory_name(sequence, o.ending_any_case, o.backslash_separates);
}

std::string refusal(const options& o, const std::function<std::string(const std::string&)>& stored,
                    const std::function<bool(const std::string&, const std::string&)>& same,
                    const std::function<std::string(const std::string&)>& key) {
  // A name the system stores as nothing (Windows drops the trailing dots and blanks of ". ")
  // would be the output directory itself.
  std::vector<std::string> names;
  for (const std::string& sequence : o.sequences) {
    const std::string name = directory_name(sequence, o.ending_any_case, o.backslash_separates);
    names.push_back(name.empty() ? name : stored(name));
    if (names.back().empty()) {
      return "dralvex-batch: " + sequence +
             ": its name gives no directory of its own to convert it into; nothing converted\n";
    }
  }
  // Sorted by a key that any two names the system takes as one share, then compared by the
  // system's own rule within a run of one key only: a campaign of 100000 sequences is checked in
  // a fraction of a second. The pair named is the first the order given meets.
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(names.size());
  for (std::size_t k = 0; k < names.size(); ++k)
    keyed.emplace_back(key ? key(names[k]) : names[k], k);
  std::sort(keyed.begin(), keyed.end());
  std::size_t later = names.size(), earlier = 0;
  for (std::size_t run = 0, end = 0; run < keyed.size(); run = end) {
    for (end = run + 1; end < keyed.size() && keyed[end].first == keyed[run].first;) ++end;
    for (std::size_t b = run + 1; b < end; ++b) {
      for (std::size_t a = run; a < b; ++a) {
        const std::size_t i = keyed[a].second, j = keyed[b].second;  // i < j: sorted by index too
        if (j < later && same(names[i], names[j])) {
          later = j;
          earlier = i;
        }
      }
    }
  }
  if (later == names.size()) return {};
  return "dralvex-batch: " + o.sequences[later] + " and " + o.sequences[earlier] +
         " would both be converted into " + directory_of(o, o.sequences[later]) +
         "; nothing converted\n";
}

std::vector<std::string> own_names() {
  return {k_log_name, k_marker_name, platform::temporary_name_of(k_marker_name)};
}

std::string input_refusal(const options& o,
                          const std::function<std::string(const std::string&, bool)>& identity) {
  // Each input by its identity, with what it is in words; the first role given to a file keeps it.
  std::unordered_map<std::string, std::string> inputs;
  const auto add = [&](const std::string& name, const std::string& words) {
    for (const bool follow : {true, false}) {
      const std::string id = identity(name, follow);
      if (!id.empty()) inputs.emplace(id, words);
    }
  };
  add(o.dark, "the dark image " + o.dark);
  add(o.direct, "the direct image " + o.direct);
  for (const std::string& sequence : o.sequences) {
    const std::string id = identity(sequence, true);
    const auto at = inputs.find(id);
    if (!id.empty() && at != inputs.end()) {
      return "dralvex-batch: " + sequence + " is given as a sequence, but is " + at->second +
             "; nothing converted\n";
    }
  }
  for (const std::string& list : o.from) {
    if (list != "-") add(list, "the list " + list);
  }
  for (const std::string& sequence : o.sequences) add(sequence, "the sequence " + sequence);
  for (const std::string& sequence : o.sequences) {
    const std::string dir = directory_of(o, sequence);
    // A directory not made yet holds none of them (a new campaign's every directory).
    if (identity(dir, true).empty()) continue;
    for (const std::string& name : own_names()) {
      const std::string path = dir + "/" + name;
      const std::string id = identity(path, false);
      const auto at = inputs.find(id);
      if (id.empty() || at == inputs.end()) continue;
      return "dralvex-batch: " + path + ", which the batch writes for " + sequence + ", is " +
             at->second + "; nothing converted\n";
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
