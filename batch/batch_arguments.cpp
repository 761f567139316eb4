// dralvex-batch's arguments: the options, the refusals of calibration images and sequences that
// no conversion could read, and the wildcards Windows leaves to the program.
#include <algorithm>
#include <cctype>
#include <utility>

#include "batch/batch_plan.h"
#include "common/calibration_header.h"

namespace batch {

// Returns a pointer into k_options itself, so one option has the same pointer on every lookup;
// parse_arguments counts on that to find repeats. The whole word must match, which makes a joined
// "-j4" a different word from "-j".
const option_rule* option_named(const std::string& word) {
  for (const option_rule& rule : k_options) {
    if (word == rule.name) return &rule;
  }
  return nullptr;
}

namespace {

// Takes the value of an option into `o`; the line that says why it is no value the option can
// have, or empty.
std::string take_value(const std::string& flag, const std::string& value, options& o) {
  // Refused before the branches below because all_of is true of an empty string, which would then
  // reach std::stoul and make it throw.
  if (value.empty()) return "dralvex-batch: " + flag + " is given an empty value\n";
  if (flag == "-o") {
    o.out_dir = value;
  } else if (flag == "--from") {
    o.from.push_back(value);
  } else {
    // Six digits at most and nothing but digits: std::stoul can then neither throw nor overflow.
    // "007" is taken as 7, while "0", "+4" and "1000000" are refused.
    const bool digits = value.size() <= 6 && std::all_of(value.begin(), value.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (!digits || std::stoul(value) < 1) {
      return "dralvex-batch: -j " + value +
             ": the conversions at a time are a whole number from 1 to 999999\n";
    }
    o.jobs = static_cast<unsigned>(std::stoul(value));
  }
  return {};
}

}  // namespace

bool parse_arguments(const std::vector<std::string>& args, unsigned default_jobs, options& o,
                     std::string* why) {
  // Nothing of an earlier call survives. After a false return `o` may be partly filled and is not
  // to be used.
  o = options{};
  o.jobs = default_jobs;
  const auto wrong = [&](const std::string& line) {
    if (why) *why = line;
    return false;
  };
  std::size_t i = 0;
  bool options_end = false;
  std::vector<const option_rule*> given;
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    const std::string& flag = args[i];
    // Answered as soon as it is met: mistakes before it are still reported, words after it are not
    // looked at.
    if (flag == "--help" || flag == "--version") {
      (flag == "--help" ? o.help : o.version) = true;
      // batch_main hands o.jobs to help_text as the default, so "-j 4 --help" must not show 4
      // there.
      o.jobs = default_jobs;
      return true;
    }
    const option_rule* rule = option_named(flag);
    if (!rule) return wrong("dralvex-batch: unknown option " + flag + "\n");
    if (!rule->repeated && std::find(given.begin(), given.end(), rule) != given.end()) {
      return wrong("dralvex-batch: " + flag + " is given more than once\n");
    }
    given.push_back(rule);
    if (flag == "--") {
      // The break skips the loop's own increment, so "--" is stepped over here; otherwise it would
      // be taken as the dark image.
      ++i;
      options_end = true;
      break;
    }
    if (!rule->value) {
      (flag == "-f" ? o.force : o.list_nul) = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      return wrong("dralvex-batch: " + flag + " is given no " + rule->value + "\n");
    }
    // The increment consumes the value, so the loop does not judge it as an option: in "-o -x" the
    // directory is "-x".
    const std::string mistake = take_value(flag, args[++i], o);
    if (!mistake.empty()) return wrong(mistake);
  }
  // After the images, a word that looks like an option is one put in the wrong place (or
  // mistyped): taken as a sequence, it would become a directory such as "-j.out".
  for (std::size_t k = i; k < args.size() && !options_end; ++k) {
    if (args[k] == "--") {
      return wrong(
          "dralvex-batch: unknown option -- after the images: it ends the options only "
          "before them\n");
    }
    if (!args[k].empty() && args[k][0] == '-') {
      return wrong("dralvex-batch: unknown option " + args[k] +
                   " after the images: options come first, and \"--\" before images or "
                   "sequences whose names begin with '-'\n");
    }
  }
  if (o.list_nul && o.from.empty()) {
    return wrong("dralvex-batch: -0 is how the list of --from is read, and no --from is given\n");
  }
  // With a list, the sequences may all come from it.
  if (args.size() - i < (o.from.empty() ? 3u : 2u)) return false;
  // At least two words are left here. With too few, the return above leaves *why alone, and
  // batch_main prints the usage with no line before it.
  o.dark = args[i];
  o.direct = args[i + 1];
  // Empty when only the two images are given with --from; add_listed then appends the names of the
  // lists.
  o.sequences.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
  return true;
}

std::string help_text(unsigned default_jobs) {
  std::string text = k_usage;
  for (const option_rule& rule : k_options) {
    std::string entry = std::string(rule.name) + (rule.value ? std::string(" ") + rule.value : "");
    // Pads short entries to seven characters so that the help texts line up: "-f" gets five
    // blanks. A longer entry is kept whole and pushes its help to the right.
    entry.resize(std::max<std::size_t>(entry.size(), 7), ' ');
    std::string help = rule.help;
    const std::size_t jobs = help.find("%j");
    if (jobs != std::string::npos) help.replace(jobs, 2, std::to_string(default_jobs));
    text += "  " + entry + "  " + help + "\n";
  }
  return text + "See man dralvex-batch.\n";
}

bool ends_in_his(const std::string& name) {
  // Without this the subtraction below would wrap around for a short name and substr would throw.
  // A name that is just ".his" passes.
  if (name.size() < 4) return false;
  std::string ending = name.substr(name.size() - 4);
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ending == ".his";
}

std::string argument_refusal(const options& o) {
  for (const auto& [role, name] : {std::pair{"dark", &o.dark}, std::pair{"direct", &o.direct}}) {
    if (ends_in_his(*name)) {
      return "dralvex-batch: " + *name + " is given as the " + role +
             " image, but is named as a sequence: the dark and the direct image come first, then "
             "the sequences; nothing converted\n";
    }
  }
  return {};
}

std::string calibration_refusal(const std::string& role, const std::string& name,
                                const platform::file_head& look) {
  const std::string what = "dralvex-batch: the " + role + " image " + name;
  // Something found that is not a regular file goes on to the next test even when it has a reason,
  // and so gets the message about its kind.
  if (!look.found || (look.regular && !look.reason.empty())) {
    return "dralvex-batch: cannot read the " + role + " image " + name + ": " + look.reason +
           "; nothing converted\n";
  }
  if (!look.regular) {
    return what +
           " is not a regular file, which every conversion could read again; nothing "
           "converted\n";
  }
  // Decoded only when all k_bytes of the header were read, since decode gets a bare pointer and no
  // length.
  const calibration_header::fields header =
      look.head.size() < calibration_header::k_bytes
          ? calibration_header::fields{}
          : calibration_header::decode(reinterpret_cast<const unsigned char*>(look.head.data()));
  if (!header.begins_with_im) {
    return what +
           " is no calibration image: it does not begin with a 64-byte header starting "
           "with IM; nothing converted\n";
  }
  // The header announces the least the file must hold: a longer file passes, a shorter one is
  // refused.
  const std::uint64_t needed = calibration_header::image_bytes(header);
  if (look.size < needed) {
    return what + " holds " + std::to_string(look.size) + " bytes, fewer than the " +
           std::to_string(needed) + " its header announces; nothing converted\n";
  }
  return {};
}

// Judges only the kind of input. Whether the sequence was found is not asked here, so a missing
// one gives no refusal from this function.
std::string sequence_refusal(const std::string& name, const platform::file_head& look) {
  if (look.standard_input) {
    return "dralvex-batch: " + name +
           " is the batch's own standard input, which no conversion reads (each has the null "
           "device in its place); nothing converted\n";
  }
  if (look.socket) {
    return "dralvex-batch: " + name +
           " is a socket, which dralvex cannot open; nothing converted\n";
  }
  return {};
}

bool matches_wildcard(const std::string& pattern, const std::string& name) {
  const auto fold = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // Backtracking over the last star only: linear enough for file names.
  std::size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star matches nothing at first; its place and the name's are kept so that the match can
      // come back to them.
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      // On a mismatch the last star takes one more character and the rest of the pattern starts
      // again. With "*.his" and "a.b.his", the try at ".b" fails after the dot, the star grows to
      // "a.b", and ".his" then matches to the end.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so anything but stars left in the pattern is a mismatch: "a?" does not
  // match "a".
  return p == pattern.size();
}

std::vector<std::string> with_wildcards_expanded(
    const std::vector<std::string>& args,
    const std::function<std::vector<std::string>(const std::string&, const std::string&)>&
        names_in) {
  std::vector<std::string> out;
  bool options = true, value = false;
  for (const std::string& arg : args) {
    // An option's value is a name as it was given (a list, a directory), never a pattern.
    const bool taken_as_is = value || arg.find_first_of("*?") == std::string::npos;
    // `value` still speaks of the word before this one, so taken_as_is has to be worked out above,
    // before the next line sets it for the word to come.
    const option_rule* rule = options && !value ? option_named(arg) : nullptr;
    value = rule && rule->value;
    // From here on a word such as "-o" is a name, and the word after it is expanded. add_listed
    // puts "--" before a list's names for this reason.
    if (arg == "--" && options) options = false;
    if (taken_as_is) {
      out.push_back(arg);
      continue;
    }
    const auto slash = arg.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? "" : arg.substr(0, slash);
    const std::string pattern = slash == std::string::npos ? arg : arg.substr(slash + 1);
    // The system also matches short 8.3 names ("two.hisx" is TWO~1.HIS): long names only.
    std::vector<std::string> names;
    for (const std::string& name : names_in(dir, pattern)) {
      if (matches_wildcard(pattern, name)) names.push_back(name);
    }
    // Sorted so that the order of the sequences does not hang on the order in which the system
    // lists a directory.
    std::sort(names.begin(), names.end());
    // A pattern without a match stays as typed, which lets unmatched_refusal name it.
    if (names.empty()) out.push_back(arg);
    for (const std::string& name : names) {
      out.push_back(slash == std::string::npos ? name : arg.substr(0, slash + 1) + name);
    }
  }
  return out;
}

std::vector<std::string> names_in_list(const std::string& list, bool nul) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < list.size()) {
    // A last name without its terminator still counts: its end is the end of the list.
    std::size_t end = list.find(nul ? '\0' : '\n', at);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(at, end - at);
    // A list written on Windows ends its lines in "\r\n"; no name ends in a carriage return there.
    if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
    // Blank lines and doubled terminators give no name: "a\n\nb\n" yields "a" and "b".
    if (!name.empty()) names.push_back(std::move(name));
    at = end + 1;
  }
  return names;
}

}  // namespace batch
