// The marker a converted sequence's directory gets: what it holds, and how a directory is judged
// against it.
#include "batch/batch_plan.h"

namespace batch {

std::string marker_text(const std::string& version, const std::string& sequence,
                        const std::string& dark, const std::string& direct) {
  return "dralvex-batch " + version + "\nsequence " + sequence + "\ndark " + dark + "\ndirect " +
         direct + "\n";
}

std::string marker_with_outputs(const std::string& inputs,
                                const std::vector<output_file>& outputs) {
  std::string text = inputs;
  // Names without blanks (frame names and the log's): the identity follows the first one.
  for (const output_file& f : outputs) text += "output " + f.name + " " + f.identity + "\n";
  return text;
}

marker_verdict judge_marker(const std::string& marker, const std::string& inputs,
                            const std::function<std::string(const std::string&)>& identity) {
  marker_verdict v;
  if (marker.empty() || marker.compare(0, inputs.size(), inputs) != 0) return v;
  std::size_t at = inputs.size();
  bool vouched = false;  // a marker names at least the log; one that names nothing is older
  while (at < marker.size()) {
    std::size_t end = marker.find('\n', at);
    if (end == std::string::npos) return v;  // cut short: not a marker this batch wrote
    const std::string line = marker.substr(at, end - at);
    at = end + 1;
    const std::string prefix = "output ";
    const std::size_t blank = line.find(' ', prefix.size());
    if (line.compare(0, prefix.size(), prefix) != 0 || blank == std::string::npos) return v;
    const std::string name = line.substr(prefix.size(), blank - prefix.size());
    const std::string now = identity(name);
    vouched = true;
    if (!now.empty() && now == line.substr(blank + 1)) continue;
    v.what = marker_verdict::kind::output_changed;
    v.why = name + (now.empty() ? " is missing" : " has changed") + " since its conversion";
    return v;
  }
  if (vouched) v.what = marker_verdict::kind::already;
  return v;
}

}  // namespace batch
