// The marker a converted sequence's directory gets: what it holds, and how a directory is judged
// against it.

#include "batch/batch_plan.h"

namespace batch {

namespace {

// A marker's lines, or nothing when its last one is cut short (not a marker a batch wrote).
std::optional<std::vector<std::string>> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A note is one line of the marker: its backslashes and line ends written as \\ and \n.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\\' && k + 1 < text.size()) {
      out += text[++k] == 'n' ? '\n' : text[k];
    } else {
      out += text[k];
    }
  }
  return out;
}

// An identity as a marker keeps it, "IDENTITY bytes HASH", split; the hash is empty in a line
// of an earlier version, which names no bytes.
std::pair<std::string, std::string> split_bytes(const std::string& text) {
  const std::size_t at = text.rfind(" bytes ");
  if (at == std::string::npos) return {text, ""};
  return {text.substr(0, at), text.substr(at + 7)};
}

// What differs between two identities, in words.
std::string identity_difference(const std::string& before, const std::string& now) {
  const std::optional<platform::content_id> was = identity_of(before), is = identity_of(now);
  if (was && is && was->file != is->file) return "another file";
  std::vector<std::string> which;
  if (!was || !is || was->size != is->size) which.push_back("its size");
  if (!was || !is || was->modified != is->modified) which.push_back("its modification time");
  if (!was || !is || was->changed != is->changed) which.push_back("its change time");
  if (which.empty()) return "its identity";
  std::string text = which[0];
  for (std::size_t k = 1; k < which.size(); ++k) {
    text += (k + 1 == which.size() ? " and " : ", ") + which[k];
  }
  return text;
}

}  // namespace

std::string marker_text(const std::string& version, const std::string& path,
                        const std::string& sequence, const std::string& dark,
                        const std::string& direct) {
  return "dralvex-batch " + version + "\npath " + escaped(path) + "\nsequence " + sequence +
         "\ndark " + dark + "\ndirect " + direct + "\n";
}

std::string identity_text(const std::optional<platform::content_id>& identity) {
  if (!identity) return {};
  return "size " + std::to_string(identity->size) + " modified " + identity->modified +
         " changed " + identity->changed + " file " + identity->file;
}

std::optional<platform::content_id> identity_of(const std::string& text) {
  // Four fields in their order, each value one word.
  const char* const keys[] = {"size", "modified", "changed", "file"};
  std::string values[4];
  std::size_t at = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string key = std::string(keys[k]) + " ";
    if (text.compare(at, key.size(), key) != 0) return std::nullopt;
    at += key.size();
    const std::size_t end = k < 3 ? text.find(' ', at) : text.size();
    if (end == std::string::npos || end == at) return std::nullopt;
    values[k] = text.substr(at, end - at);
    at = end + 1;
  }
  if (values[0].find_first_not_of("0123456789") != std::string::npos || values[0].size() > 19 ||
      values[3].find(' ') != std::string::npos) {
    return std::nullopt;
  }
  return platform::content_id{std::stoull(values[0]), values[1], values[2], values[3]};
}

std::string with_bytes(const std::string& identity, const std::string& hash) {
  return identity + " bytes " + hash;
}

std::string file_of(const std::string& identity) {
  const std::optional<platform::content_id> id = identity_of(identity);
  return id ? id->file : std::string();
}

std::string log_owner_line(const std::string& path, const std::string& file) {
  return "dralvex-batch: converting " + escaped(path) + " (file " + file + ")\n";
}

std::optional<owner> owner_of_marker(const std::string& marker) {
  const std::optional<std::vector<std::string>> lines = lines_of(marker);
  if (!lines || lines->size() < 2 || (*lines)[0].rfind("dralvex-batch ", 0) != 0) {
    return std::nullopt;
  }
  owner o;
  std::size_t k = 1;
  if ((*lines)[k].rfind("path ", 0) == 0) o.path = unescaped((*lines)[k++].substr(5));
  if (k >= lines->size() || (*lines)[k].rfind("sequence ", 0) != 0) return std::nullopt;
  const auto [identity, hash] = split_bytes((*lines)[k].substr(9));
  o.file = file_of(identity);
  o.bytes = hash;
  return o;
}

std::optional<owner> owner_of_log(const std::string& log) {
  const std::string start = "dralvex-batch: converting ";
  const std::size_t end = log.find('\n');
  if (end == std::string::npos || log.compare(0, start.size(), start) != 0) return std::nullopt;
  const std::string line = log.substr(0, end);
  // The file identity holds no blank and no parenthesis: the last " (file " is the batch's.
  const std::size_t file = line.rfind(" (file ");
  if (file == std::string::npos || file < start.size() || line.back() != ')') return std::nullopt;
  return owner{unescaped(line.substr(start.size(), file - start.size())),
               line.substr(file + 7, line.size() - file - 8), ""};
}

bool another_sequence(const owner& holder, const std::string& path, const std::string& file,
                      bool numbers_kept, const std::function<std::string()>& bytes) {
  if (holder.path == path) return false;
  // The same file where numbers last: moved or renamed within its file system.
  if (numbers_kept && !holder.file.empty() && holder.file == file) return false;
  return holder.bytes.empty() || bytes() != holder.bytes;
}

namespace {

// A time as an identity keeps it ("1765432100.5" is 5 nanoseconds past the second; on Windows
// one number of 100-nanosecond units), as a pair that compares as the times do.
std::optional<std::pair<long long, long long>> time_of(const std::string& text) {
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot),
                    part = dot == std::string::npos ? "0" : text.substr(dot + 1);
  const auto digits = [](const std::string& t) {
    return !t.empty() && t.size() < 19 && t.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(whole) || !digits(part)) return std::nullopt;
  return std::pair{std::stoll(whole), std::stoll(part)};
}

}  // namespace

bool times_kept(const std::string& before, const std::string& after) {
  const std::optional<platform::content_id> was = identity_of(before), is = identity_of(after);
  return !was || !is || was->size == is->size || was->modified != is->modified;
}

bool changed_after_log(const std::string& frame, const std::string& log) {
  const std::optional<platform::content_id> f = identity_of(frame), l = identity_of(log);
  if (!f || !l) return false;
  const auto changed = time_of(f->changed), written = time_of(l->modified);
  return changed && written && *changed > *written;
}

std::string marker_with_outputs(const std::string& inputs, const std::vector<output_file>& outputs,
                                const std::vector<std::string>& notes) {
  std::string text = inputs;
  // Names without blanks (frame names and the log's): the identity follows the first one.
  for (const output_file& f : outputs) {
    text += "output " + f.name + " " +
            (f.bytes.empty() ? f.identity : with_bytes(f.identity, f.bytes)) + "\n";
  }
  for (const std::string& note : notes) text += "note " + escaped(note) + "\n";
  return text;
}

marker_verdict judge_marker(const std::string& marker, const std::string& inputs,
                            const marker_files& files) {
  marker_verdict v;
  if (marker.empty()) return v;
  v.what = marker_verdict::kind::damaged;
  const std::optional<std::vector<std::string>> lines = lines_of(marker), now = lines_of(inputs);
  if (!lines || !now || lines->size() < now->size()) return v;
  // The marker with the numbers of now, should a file be the same bytes at other numbers.
  std::vector<std::string> renumbered = *lines;
  // The version first, the sequence's path (whose directory it is was decided before: the same
  // file moved shows in its identity), then the sequence, the dark and the direct image.
  const std::string keys[] = {"dralvex-batch ", "path ", "sequence ", "dark ", "direct "};
  for (std::size_t k = 0; k < now->size() && k < std::size(keys); ++k) {
    const std::string& was = (*lines)[k];
    if (k == 1 && was != (*now)[k] && was.rfind(keys[1], 0) == 0) {
      renumbered[k] = (*now)[k];
      v.path_moved = true;
      continue;
    }
    if (k < 2 && was == (*now)[k]) continue;
    if ((k == 1 && was.rfind(keys[2], 0) == 0) ||
        (k >= 2 && was.rfind(keys[k], 0) == 0 && split_bytes(was).second.empty())) {
      // An earlier version's marker, which names no path, or no bytes.
      v.what = marker_verdict::kind::input_changed;
      v.why = (*lines)[0].substr(keys[0].size());
      return v;
    }
    if (was.compare(0, keys[k].size(), keys[k]) != 0 ||
        (*now)[k].compare(0, keys[k].size(), keys[k]) != 0) {
      return v;
    }
    if (k == 0) {
      v.what = marker_verdict::kind::input_changed;
      v.why = was.substr(keys[0].size());
      return v;
    }
    const std::size_t input = k - 1;
    const auto [was_identity, was_bytes] = split_bytes(was.substr(keys[k].size()));
    const std::string is = (*now)[k].substr(keys[k].size());
    if (is == was_identity && files.keeps_numbers(input)) continue;
    const std::string bytes = files.input_bytes(input);
    if (!bytes.empty() && bytes == was_bytes) {
      renumbered[k] = keys[k] + with_bytes(is, bytes);
      v.numbers_moved = v.numbers_moved || is != was_identity;
      continue;
    }
    v.what = marker_verdict::kind::input_changed;
    v.input = input;
    if (k >= 3) {
      // The dark image's line is 3, the direct image's 4: the images given the other way round
      // are each other's bytes.
      const std::size_t other = k == 3 ? 4 : 3;
      const std::string then_other = split_bytes((*lines)[other]).second;
      v.role_taken_by_the_other =
          !bytes.empty() && bytes == then_other && files.input_bytes(other - 1) == was_bytes;
    }
    v.why = is == was_identity ? "its bytes" : identity_difference(was_identity, is);
    return v;
  }
  bool vouched = false;  // a marker names at least the log; one that names nothing is cut short
  for (std::size_t k = now->size(); k < lines->size(); ++k) {
    const std::string& line = (*lines)[k];
    if (line.compare(0, 5, "note ") == 0) {
      v.notes.push_back(unescaped(line.substr(5)));
      continue;
    }
    const std::string prefix = "output ";
    const std::size_t blank = line.find(' ', prefix.size());
    if (line.compare(0, prefix.size(), prefix) != 0 || blank == std::string::npos) {
      v.notes.clear();
      return v;
    }
    const std::string name = line.substr(prefix.size(), blank - prefix.size());
    const auto [was_identity, was_bytes] = split_bytes(line.substr(blank + 1));
    const std::string is = files.identity(name);
    vouched = true;
    v.outputs.push_back(name);
    if (!is.empty() && !was_identity.empty()) {
      if (is == was_identity && files.keeps_numbers(0)) continue;
      const std::string bytes = was_bytes.empty() ? std::string() : files.bytes(name);
      if (!bytes.empty() && bytes == was_bytes) {
        renumbered[k] = prefix + name + " " + with_bytes(is, bytes);
        v.numbers_moved = v.numbers_moved || is != was_identity;
        continue;
      }
    }
    v.what = marker_verdict::kind::output_changed;
    v.why = name + (is.empty() ? " is missing" : " has changed") + " since its conversion";
    v.notes.clear();
    v.outputs.clear();
    return v;
  }
  if (vouched) {
    v.what = marker_verdict::kind::already;
    if (v.numbers_moved || v.path_moved) {
      for (const std::string& line : renumbered) v.renumbered += line + "\n";
    }
  } else {
    v.notes.clear();
  }
  return v;
}

}  // namespace batch
