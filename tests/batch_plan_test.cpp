// dralvex-batch's decisions: arguments, directory names and refusals, what a log says, Windows
// quoting and wildcards.
#include "batch/batch_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "common/console_words.h"
#include "common/frame_names.h"

namespace {

TEST(BatchArguments, OptionsBeforeTheImagesAndAtLeastOneSequence) {
  batch::options o;
  ASSERT_TRUE(batch::parse_arguments({"-j", "3", "-o", "out", "d.img", "i.img", "a.his"}, 2, o));
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_EQ(o.out_dir, "out");
  EXPECT_EQ(o.dark, "d.img");
  EXPECT_EQ(o.direct, "i.img");
  EXPECT_EQ(o.sequences, std::vector<std::string>{"a.his"});
  ASSERT_TRUE(batch::parse_arguments({"--", "d.img", "i.img", "-j"}, 2, o));  // a sequence "-j"
  EXPECT_EQ(o.jobs, 2u);
  EXPECT_EQ(o.out_dir, ".");
  EXPECT_EQ(o.sequences, std::vector<std::string>{"-j"});
  // Each wrong word is named, with why, where there is one; else only the usage is due.
  const std::string jobs = ": the conversions at a time are a whole number from 1 to 999999\n";
  const std::pair<std::vector<std::string>, std::string> wrong[] = {
      {{}, ""},
      {{"d.img", "i.img"}, ""},
      {{"-j", "0", "d.img", "i.img", "a.his"}, "dralvex-batch: -j 0" + jobs},
      {{"-j", "x", "d.img", "i.img", "a.his"}, "dralvex-batch: -j x" + jobs},
      {{"-j", "-1", "d.img", "i.img", "a.his"}, "dralvex-batch: -j -1" + jobs},
      {{"-j", "1000000", "d.img", "i.img", "a.his"}, "dralvex-batch: -j 1000000" + jobs},
      {{"-o", "", "d.img", "i.img", "a.his"}, "dralvex-batch: -o is given an empty value\n"},
      {{"-o"}, "dralvex-batch: -o is given no DIR\n"},
  };
  for (const auto& [args, line] : wrong) {
    std::string why;
    EXPECT_FALSE(batch::parse_arguments(args, 2, o, &why)) << args.size();
    EXPECT_EQ(why, line);
  }
}

// A word that looks like an option is never taken for a file: an unknown one, or one after the
// images, is refused with the word, which "--" lets through as a name.
TEST(BatchArguments, OptionsMisplacedOrUnknownAreRefusedByName) {
  const std::string late =
      " after the images: options come first, and \"--\" before images or "
      "sequences whose names begin with '-'\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"d", "i", "a.his", "-j", "2"}, "dralvex-batch: unknown option -j" + late},
      {{"d", "i", "a.his", "--help"}, "dralvex-batch: unknown option --help" + late},
      {{"d", "i", "-", "a.his"}, "dralvex-batch: unknown option -" + late},
      {{"-x", "d", "i", "a.his"}, "dralvex-batch: unknown option -x\n"},
      {{"-f", "--force", "d", "i", "a.his"}, "dralvex-batch: unknown option --force\n"},
      {{"d", "i", "--", "a.his"},
       "dralvex-batch: unknown option -- after the images: it ends the options only before "
       "them\n"},
  };
  for (const auto& [args, line] : cases) {
    batch::options o;
    std::string why;
    EXPECT_FALSE(batch::parse_arguments(args, 2, o, &why)) << line;
    EXPECT_EQ(why, line);
  }
  batch::options o;
  ASSERT_TRUE(batch::parse_arguments({"-f", "--", "-d", "-i", "-x.his", "--"}, 2, o));
  EXPECT_EQ(o.sequences, (std::vector<std::string>{"-x.his", "--"}));
  EXPECT_EQ(o.dark, "-d");
}

// Sequences from a list: one a line as a file or `find` writes them (a Windows line end too), or
// ended by NUL bytes as `find -print0` writes them, where a name may hold a line end.
TEST(BatchArguments, SequencesFromAList) {
  batch::options o;
  ASSERT_TRUE(batch::parse_arguments({"--from", "-", "-0", "d", "i"}, 1, o));
  EXPECT_EQ(o.from, std::vector<std::string>{"-"});
  EXPECT_TRUE(o.list_nul);
  EXPECT_TRUE(o.sequences.empty());
  ASSERT_TRUE(batch::parse_arguments({"--from", "l", "d", "i", "a.his"}, 1, o));
  EXPECT_EQ(o.sequences, std::vector<std::string>{"a.his"});
  std::string why;
  EXPECT_FALSE(batch::parse_arguments({"-0", "d", "i", "a.his"}, 1, o, &why));
  EXPECT_EQ(why, "dralvex-batch: -0 is how the list of --from is read, and no --from is given\n");
  EXPECT_FALSE(batch::parse_arguments({"--from", "l", "d"}, 1, o));
  EXPECT_FALSE(batch::parse_arguments({"d", "i", "--from"}, 1, o));

  using names = std::vector<std::string>;
  EXPECT_EQ(batch::names_in_list("a.his\nrun 1.his\r\n\n /x/b.his \nlast.his", false),
            (names{"a.his", "run 1.his", " /x/b.his ", "last.his"}));
  EXPECT_EQ(batch::names_in_list(std::string("new\nline.his\0\0tab\t.his\r\0", 24), true),
            (names{"new\nline.his", "tab\t.his\r"}));
  EXPECT_EQ(batch::names_in_list("", false), names{});
}

// Each option as its table says: --from as often as given, every list kept in order; -j and -o
// once; the help lists every option from the same table.
TEST(BatchArguments, OptionsAsTheirTableSays) {
  batch::options o;
  ASSERT_TRUE(batch::parse_arguments({"--from", "l1", "-f", "--from", "l2", "-f", "d", "i"}, 1, o));
  EXPECT_EQ(o.from, (std::vector<std::string>{"l1", "l2"}));
  EXPECT_TRUE(o.force);
  for (const char* once : {"-j", "-o"}) {
    std::string why;
    EXPECT_FALSE(batch::parse_arguments({once, "2", once, "3", "d", "i", "a.his"}, 1, o, &why));
    EXPECT_EQ(why, std::string("dralvex-batch: ") + once + " is given more than once\n");
  }
  const std::string help = batch::help_text(4);
  for (const batch::option_rule& rule : batch::k_options) {
    EXPECT_NE(help.find(std::string("\n  ") + rule.name + (rule.value ? " " : "  ")),
              std::string::npos)
        << rule.name;
  }
  EXPECT_NE(help.find("\n  -j JOBS  conversions at a time (default: the CPUs this batch may run "
                      "on, 4)\n"),
            std::string::npos);
}

// Windows leaves wildcards to the program: each word that is not an option's value is expanded
// (the names sorted, the pattern kept when none matches), an option's value never is.
TEST(BatchArguments, WildcardsExpandedButNeverInAnOptionsValue) {
  const auto names_in = [](const std::string& dir, const std::string&) {
    return dir == "in" ? std::vector<std::string>{"b.his", "A.his", "b.hisx", "list2.txt"}
                       : std::vector<std::string>{"lists1.txt", "lists2.txt", "x.his"};
  };
  using words = std::vector<std::string>;
  const std::pair<words, words> cases[] = {
      {{"--from", "lists*.txt", "d", "i"}, {"--from", "lists*.txt", "d", "i"}},
      {{"-o", "out*", "-j", "2", "d", "i", "*.his"}, {"-o", "out*", "-j", "2", "d", "i", "x.his"}},
      {{"-f", "d", "i", "in/*.his"}, {"-f", "d", "i", "in/A.his", "in/b.his"}},
      {{"d", "i", "none*.his"}, {"d", "i", "none*.his"}},
      {{"--", "--from", "*.his"}, {"--", "--from", "x.his"}},
  };
  for (const auto& [args, expanded] : cases) {
    EXPECT_EQ(batch::with_wildcards_expanded(args, names_in), expanded) << args[1];
  }
}

TEST(BatchArguments, DoubleDashEndsTheOptionsAndHelpAsksForNothingElse) {
  batch::options o;
  ASSERT_TRUE(batch::parse_arguments({"-o", "j2", "--", "-f", "i.img", "a.his"}, 2, o));
  EXPECT_EQ(o.out_dir, "j2");
  EXPECT_FALSE(o.force);
  EXPECT_EQ(o.dark, "-f");
  ASSERT_TRUE(batch::parse_arguments({"-j", "5", "--version"}, 2, o));
  EXPECT_TRUE(o.version);
  EXPECT_FALSE(o.help);
  ASSERT_TRUE(batch::parse_arguments({"-j", "5", "--help", "d", "i"}, 2, o));
  EXPECT_TRUE(o.help);
  EXPECT_EQ(o.jobs, 2u);
  EXPECT_NE(batch::help_text(o.jobs).find("(default: the CPUs this batch may run on, 2)\n"),
            std::string::npos);
  EXPECT_FALSE(batch::parse_arguments({"--", "d", "i"}, 2, o));
}

// Every conversion reads the calibration images again: each must be a regular file with an IM
// header and all the samples that header announces (64 + comment + 2 x width x height bytes).
TEST(BatchArguments, CalibrationImagesAreCheckedBeforeAnythingRuns) {
  std::string header(64, '\0');
  header[0] = 'I';
  header[1] = 'M';
  header[2] = 5;  // comment
  header[4] = 3;  // width
  header[6] = 2;  // height
  const std::uint64_t whole = 64 + 5 + 2 * 3 * 2;
  struct look_case {
    platform::file_head look;
    const char* refusal;  // after "dralvex-batch: "
  };
  const look_case cases[] = {
      {{true, true, whole, header, ""}, ""},
      {{true, true, whole + 100, header, ""}, ""},
      {{true, true, whole - 1, header, ""},
       "the dark image d.img holds 80 bytes, fewer than the 81 its header announces; nothing "
       "converted\n"},
      {{false, false, 0, "", "No such file or directory"},
       "cannot read the dark image d.img: No such file or directory; nothing converted\n"},
      {{true, true, 10, "", "Permission denied"},
       "cannot read the dark image d.img: Permission denied; nothing converted\n"},
      {{true, false, 0, "", ""},
       "the dark image d.img is not a regular file, which every conversion could read again; "
       "nothing converted\n"},
      {{true, true, 63, header.substr(0, 63), ""},
       "the dark image d.img is no calibration image: it does not begin with a 64-byte header "
       "starting with IM; nothing converted\n"},
      {{true, true, whole, "IX" + header.substr(2), ""},
       "the dark image d.img is no calibration image: it does not begin with a 64-byte header "
       "starting with IM; nothing converted\n"},
  };
  for (const look_case& c : cases) {
    const std::string got = batch::calibration_refusal("dark", "d.img", c.look);
    EXPECT_EQ(got, *c.refusal ? std::string("dralvex-batch: ") + c.refusal : "") << c.refusal;
  }
  batch::options o;
  ASSERT_TRUE(batch::parse_arguments({"d.img", "run.His", "a.his"}, 1, o));
  EXPECT_NE(batch::argument_refusal(o).find("run.His is given as the direct image"),
            std::string::npos);
  ASSERT_TRUE(batch::parse_arguments({"d.img", "his", "a.his"}, 1, o));
  EXPECT_EQ(batch::argument_refusal(o), "");
}

TEST(BatchNames, DirectoryOfASequenceIsItsBaseName) {
  const std::pair<const char*, const char*> cases[] = {
      {"data/run 1.his", "run 1"},
      {"run.his", "run"},
      {"a\\b\\x.his", "a\\b\\x"},
      {"back\\slash.his", "back\\slash"},
      {"seq.raw", "seq.raw.out"},
      {"dir/", "dir.out"},
      {"x.HIS", "x.HIS.out"},
      {"...his", ""},
      {".his", ""},
      {"a/..his", ""},
      {"..", "...out"},
      {"run..his", "run."},
      {"run .his", "run "},
  };
  for (const auto& [sequence, dir] : cases) {
    EXPECT_EQ(batch::directory_name(sequence), dir) << sequence;
  }
  // Where names ignore case (Windows), so does the ending.
  EXPECT_EQ(batch::directory_name("UPPER.HIS", true), "UPPER");
  EXPECT_EQ(batch::directory_name("a/x.His", true), "x");
  EXPECT_EQ(batch::directory_name("x.hisx", true), "x.hisx.out");
  // On Windows a backslash separates a path's parts too; on POSIX systems it is a character.
  EXPECT_EQ(batch::directory_name("a\\b\\x.his", true, true), "x");
  EXPECT_EQ(batch::directory_name("a/b\\x.his\\", true, true), "x");
}

TEST(BatchNames, WildcardThatMatchedNothingIsRefused) {
  batch::options o;
  ASSERT_TRUE(batch::parse_arguments({"d", "i", "a.his", "in/*.his", "b?.his"}, 1, o));
  EXPECT_EQ(batch::unmatched_refusal(o, [](const std::string&) { return false; }),
            "dralvex-batch: nothing matches in/*.his; nothing converted\n");
  // A file whose name holds a star is a file like any other.
  EXPECT_EQ(batch::unmatched_refusal(o, [](const std::string&) { return true; }), "");
}

// A log that says nothing still gives a reason: the exit status's meaning and where the log is;
// a file that could not be opened is named.
TEST(BatchLog, EveryFailureHasAReason) {
  using kind = batch::outcome::kind;
  struct reason_case {
    kind what;
    long code;
    const char* log;
    const char* line;
  };
  const reason_case cases[] = {
      {kind::exit_status, 255, "",
       "FAILED (exit status 255): s.his: nothing in its log ./s/dralvex.log (a full disk?); exit "
       "status 255: a failure whose reason went to that log\n"},
      {kind::exit_status, 1, "\n",
       "FAILED (exit status 1): s.his: nothing in its log ./s/dralvex.log (a full disk?); exit "
       "status 1: a buffer could not be allocated\n"},
      {kind::exit_status, 255,
       "dark image: d\ndirect image: i\ncan not open /w/s.his for input\nsomething wrong -- "
       "return value is -10",
       "FAILED (exit status 255): s.his: can not open /w/s.his for input (return value -10)\n"},
      {kind::exit_status, 255, "a1.tif \rsomething wrong -- return value is -14",
       "FAILED (exit status 255): s.his: something wrong -- return value is -14\n"},
      // The reason dralvex gave before its failure line, not the frame it had written last.
      {kind::exit_status, 255,
       "dark image: d\ndirect image: i\nread /w/s.his(16 bits) 9 images\n"
       "tiff files are normalized between 0 - 30000. \na1.tif \ra2.tif \rcannot write a3.tif: "
       "No space left on device\nsomething wrong -- return value is -30",
       "FAILED (exit status 255): s.his: cannot write a3.tif: No space left on device (return "
       "value -30)\n"},
      {kind::exit_status, 255,
       "dark image: d\ndirect image: i\nread /w/s.his(16 bits) 9 images\n"
       "tiff files are normalized between 0 - 30000. \na1.tif \r Error reading at 2048\n"
       "something wrong -- return value is -14",
       "FAILED (exit status 255): s.his: Error reading at 2048 (return value -14)\n"},
      {kind::exit_status, 255,
       "dark image: d\nFile name = d\nEOF in d (header)\nsomething wrong -- return value is -1",
       "FAILED (exit status 255): s.his: EOF in d (header) (return value -1)\n"},
      // A signal's stop says how far the conversion got.
      {kind::signal, 2,
       "dark image: d\ndirect image: i\nread /w/s.his(16 bits) 100 images\n"
       "tiff files are normalized between 0 - 30000. \na001.tif \ra002.tif \r",
       "FAILED (killed by signal 2): s.his: stopped by SIGINT after 2 of 100 frames\n"},
      {kind::signal, 15, "dark image: d\n",
       "FAILED (killed by signal 15): s.his: stopped by SIGTERM before it read its sequence's "
       "first header\n"},
      {kind::signal, 40, "dark image: d\ndirect image: i\nread /w/s.his(12 bits) 3 images\n",
       "FAILED (killed by signal 40): s.his: stopped by signal 40 after 0 of 3 frames\n"},
      {kind::signal, 9, "",
       "FAILED (killed by signal 9): s.his: killed before it wrote anything to its log "
       "./s/dralvex.log\n"},
  };
  for (const reason_case& c : cases) {
    batch::outcome how;
    how.what = c.what;
    how.code = c.code;
    EXPECT_EQ(batch::failure_line("s.his", "./s", how, c.log, {"/w/s.his", "d", "i"}), c.line);
  }
}

TEST(BatchNames, RefusedWhenTheSystemWouldMakeOneDirectory) {
  batch::options o;
  ASSERT_TRUE(batch::parse_arguments({"d", "i", "run.his", "run .his", "run..his"}, 1, o));
  const auto exact = [](const std::string& n) { return n; };
  const auto equal = [](const std::string& a, const std::string& b) { return a == b; };
  EXPECT_EQ(batch::refusal(o, exact, equal), "");
  // As Windows stores and compares names.
  const auto trimmed = [](std::string n) {
    while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.pop_back();
    return n;
  };
  EXPECT_EQ(batch::refusal(o, trimmed, equal),
            "dralvex-batch: run .his and run.his would both be converted into ./run ; nothing "
            "converted\n");
  ASSERT_TRUE(batch::parse_arguments({"d", "i", "ok.his", "...his"}, 1, o));
  EXPECT_EQ(batch::refusal(o, exact, equal),
            "dralvex-batch: ...his: its name gives no directory of its own to convert it into; "
            "nothing converted\n");
  // Compared within the buckets of a key only, where a key folds what the rule folds: the
  // first pair met in the order given is named.
  const auto fold = [](std::string n, int (*to)(int)) {
    for (char& c : n) c = static_cast<char>(to(static_cast<unsigned char>(c)));
    return n;
  };
  const auto same_folded = [&](const std::string& a, const std::string& b) {
    return fold(a, ::tolower) == fold(b, ::tolower);
  };
  const auto upper = [&](const std::string& n) { return fold(n, ::toupper); };
  ASSERT_TRUE(
      batch::parse_arguments({"d", "i", "a.his", "Run.his", "b.his", "RUN.his", "b.HIS"}, 1, o));
  EXPECT_EQ(batch::refusal(o, exact, same_folded, upper),
            "dralvex-batch: RUN.his and Run.his would both be converted into ./RUN; nothing "
            "converted\n");
  EXPECT_EQ(batch::refusal(o, exact, equal, upper), "");
  // ". " is stored on Windows as nothing: alone or twice, it names no directory of its own.
  for (const auto& names : {std::vector<std::string>{"d", "i", ". .his"},
                            std::vector<std::string>{"d", "i", ". .his", "x/. .his"}}) {
    ASSERT_TRUE(batch::parse_arguments(names, 1, o));
    EXPECT_EQ(batch::refusal(o, trimmed, equal),
              "dralvex-batch: . .his: its name gives no directory of its own to convert it into; "
              "nothing converted\n");
  }
}

TEST(BatchLog, FrameFileNames) {
  for (const char* name : {"a1.tif", "a0000001.tif"})
    EXPECT_TRUE(frame_names::is_frame_file_name(name));
  for (const char* name : {"a.tif", "a00000001.tif", "b1.tif", "a1.tiff", "a1x.tif", "A1.tif"}) {
    EXPECT_FALSE(frame_names::is_frame_file_name(name)) << name;
  }
}

// dralvex's line on frames it did not convert, told again for the sequence it concerns; only
// the whole line counts, wherever it stands in the log.
TEST(BatchLog, FramesPastTheAnnouncedCountAreNoted) {
  const std::string head = "dark image: /d.img\ndirect image: /i.img\nread /x/r: 1.his(16 bits) ";
  const std::pair<std::string, const char*> cases[] = {
      {head + "2 images\na1.tif \ra2.tif \r\n"
              "/x/r: 1.his: 7 frames after the 2 its first header announces were not converted\n",
       "dralvex-batch: r: 1.his: 7 frames after the 2 its first header announces were not "
       "converted\n"},
      {head + "0 images\n\n/x/r: 1.his: 1 frame after the 0 its first header announces was not "
              "converted\n",
       "dralvex-batch: r: 1.his: 1 frame after the 0 its first header announces was not "
       "converted\n"},
      // Another sequence's note, or the note before the last frame, is no note of this one.
      {head + "0 images\n\n/x/r.his: 1 frame after the 0 its first header announces was not "
              "converted\n",
       ""},
      {head + "2 images\na1.tif \r\n/x/r: 1.his: 7 frames after the 2 its first header "
              "announces were not converted\n",
       ""},
      {head + "1 images\na1.tif \r\n", ""},
      {"its first header announces were not converted\n", ""},
  };
  for (const auto& [log, note] : cases) {
    const std::string words =
        console_words::read_conversion_log(log, {"/x/r: 1.his", "/d.img", "/i.img"}).unannounced;
    EXPECT_EQ(words.empty() ? "" : batch::note_line("r: 1.his", words), note) << log;
  }
}

// A directory belongs to the sequence its marker, or the first line of its log, names: by path
// and file identity, read back whatever the name holds. Another sequence differs in both.
TEST(BatchMarker, OwnerOfADirectoryByPathAndFile) {
  // A path may hold " (file " itself: the batch's own is the last.
  for (const std::string path :
       {"/d/run1.his", "/d/x\ra9.tif \r.his", "/d/a\\x\n(file 1:2).his", "/d/a (file 1:2).his"}) {
    SCOPED_TRACE(path);
    const std::string line = batch::log_owner_line(path, "8:100");
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    const std::optional<batch::owner> from_log = batch::owner_of_log(line + "dark image: /d\n");
    ASSERT_TRUE(from_log);
    EXPECT_EQ(from_log->path, path);
    EXPECT_EQ(from_log->file, "8:100");
    const std::string marker =
        batch::marker_text("1", path, "size 5 modified 1.0 changed 1.0 file 8:100", "d", "i");
    const std::optional<batch::owner> from_marker = batch::owner_of_marker(marker);
    ASSERT_TRUE(from_marker);
    EXPECT_EQ(from_marker->path, path);
    EXPECT_EQ(from_marker->file, "8:100");
  }
  EXPECT_FALSE(batch::owner_of_log("dark image: /d\ndirect image: /i\n"));
  EXPECT_FALSE(batch::owner_of_log("dralvex-batch: converting /d/r.his (file 8:1)"));  // no end
  const std::optional<batch::owner> earlier = batch::owner_of_marker(
      "dralvex-batch 1.0.0\nsequence size 5 modified 1.0 changed 1.0 file 8:100\ndark d\n");
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->path, "");
  EXPECT_EQ(earlier->file, "8:100");
  const std::optional<batch::owner> marked = batch::owner_of_marker(batch::marker_text(
      "1", "/d/r.his", batch::with_bytes("size 5 modified 1.0 changed 1.0 file 8:100", "h5"), "d",
      "i"));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->file, "8:100");
  EXPECT_EQ(marked->bytes, "h5");
}

// Whose a directory is: the same path is the same sequence; a marker's owner elsewhere by its
// bytes (read only then); a log's, which names no bytes, by its file where numbers are kept.
TEST(BatchMarker, AnotherSequenceIsOtherBytesAtAnotherPath) {
  struct owner_case {
    const char* what;
    batch::owner holder;
    std::string path, file;
    bool kept;
    std::string bytes;  // the sequence's now
    bool another, reads_bytes;
  };
  // One row each: what, holder {path, file, bytes}, path, file, numbers kept, bytes now, another,
  // bytes read.
  // clang-format off
  const owner_case cases[] = {
      {"marker: the same path, other bytes (rewritten)",
       {"/a/day1/r.his", "8:1", "h1"}, "/a/day1/r.his", "8:3", true, "h2", false, false},
      {"marker: another path, the same bytes (moved, mounted elsewhere, copied)",
       {"/a/day1/r.his", "8:1", "h1"}, "/b/day1/r.his", "9:4", true, "h1", false, true},
      {"marker: moved within its file system, which keeps numbers: nothing read",
       {"/a/day1/r.his", "8:1", "h1"}, "/a/moved/r.his", "8:1", true, "h1", false, false},
      {"marker: another path, other bytes",
       {"/a/day1/r.his", "8:1", "h1"}, "/a/day2/r.his", "8:2", true, "h2", true, true},
      {"marker: another path, the same numbers made up, other bytes (exFAT)",
       {"/m/day1/r.his", "8:1", "h1"}, "/m/day2/r.his", "8:1", false, "h2", true, true},
      {"log: another path, the same file",
       {"/a/day1/r.his", "8:1", ""}, "/a/moved/r.his", "8:1", true, "h1", false, false},
      {"log: another path, the same numbers made up",
       {"/m/day1/r.his", "8:1", ""}, "/m/day2/r.his", "8:1", false, "h2", true, false},
      {"log: another path, another file",
       {"/a/day1/r.his", "8:1", ""}, "/a/day2/r.his", "8:2", true, "h2", true, false},
      {"earlier marker: no path, the same file",
       {"", "8:100", ""}, "/a/day1/r.his", "8:100", true, "h", false, false},
      {"two FIFOs", {"/data/a.fifo", "", ""}, "/data/b.fifo", "", true, "", true, false},
  };
  // clang-format on
  for (const owner_case& c : cases) {
    bool read = false;
    EXPECT_EQ(batch::another_sequence(c.holder, c.path, c.file, c.kept,
                                      [&] {
                                        read = true;
                                        return c.bytes;
                                      }),
              c.another)
        << c.what;
    EXPECT_EQ(read, c.reads_bytes) << c.what;
  }
}

// A frame vouched for never changed after dralvex last wrote its log: its change time against the
// log's modification time, in nanoseconds (POSIX) or 100-nanosecond units (Windows).
TEST(BatchMarker, FrameChangedAfterItsLogIsTold) {
  const std::string log = "size 90 modified 100.500 changed 100.500 file 8:1";
  EXPECT_FALSE(batch::changed_after_log("size 5 modified 100.400 changed 100.500 file 8:2", log));
  EXPECT_TRUE(batch::changed_after_log("size 5 modified 100.400 changed 100.501 file 8:2", log));
  EXPECT_TRUE(batch::changed_after_log("size 5 modified 1.0 changed 101.5 file 8:2", log));
  EXPECT_FALSE(batch::changed_after_log("size 5 modified 1 changed 99 file 8:2", log));
  EXPECT_TRUE(batch::changed_after_log("size 5 modified 1 changed 1300 file 2:9",
                                       "size 9 modified 1200 changed 1200 file 2:8"));
  EXPECT_FALSE(batch::changed_after_log("content 12", "content 13"));  // no times
  EXPECT_FALSE(batch::changed_after_log("size 5 modified 1 changed unknown file 2:9", log));
  // A log that grew without its modification time moving: its file system keeps no such times.
  const std::string opened = "size 40 modified 7.5 changed 7.5 file 8:1";
  EXPECT_FALSE(batch::times_kept(opened, "size 90 modified 7.5 changed 7.5 file 8:1"));
  EXPECT_TRUE(batch::times_kept(opened, "size 90 modified 7.6 changed 7.6 file 8:1"));
  EXPECT_TRUE(batch::times_kept(opened, opened));  // nothing written: nothing told
  EXPECT_TRUE(batch::times_kept("content 1", "content 2"));
  EXPECT_EQ(batch::file_of("size 5 modified 1 changed 2 file 8:100"), "8:100");
  EXPECT_EQ(batch::file_of("content 12"), "");
}

// A marker vouches for the inputs and for every file the conversion left, each by its numbers
// where its file system keeps them and else by its bytes: an input, a version or a file changed
// since then makes the sequence convert again, and says which and how; the same bytes at other
// numbers are converted before, with the numbers of now for the marker. Its notes come back with a
// sequence converted before.
TEST(BatchMarker, FilesByTheirNumbersWhereKeptAndElseByTheirBytes) {
  const std::string seq = "size 50 modified 1.5 changed 1.5 file 8:100",
                    dark = "size 9 modified 2.0 changed 2.0 file 8:101",
                    direct = "size 9 modified 3.0 changed 3.0 file 8:102";
  const std::string inputs = batch::marker_text("1.0.0", "/w/s.his", seq, dark, direct);
  const std::string inputs_marked =
      batch::marker_text("1.0.0", "/w/s.his", batch::with_bytes(seq, "h50"),
                         batch::with_bytes(dark, "h9d"), batch::with_bytes(direct, "h9i"));
  const std::vector<batch::output_file> outputs{{"dralvex.log", "size 9 m 1", "hlog"},
                                                {"a1.tif", "size 5 m 2", "ha1"},
                                                {"a2.tif", "size 5 m 3", "ha2"}};
  const std::string marker = batch::marker_with_outputs(inputs_marked, outputs);
  // What a file is now: its numbers and its bytes (inputs by role: "1" the sequence, "2" the dark,
  // "3" the direct image).
  using files_now = std::map<std::string, std::pair<std::string, std::string>>;
  const files_now as_left{{"dralvex.log", {"size 9 m 1", "hlog"}},
                          {"a1.tif", {"size 5 m 2", "ha1"}},
                          {"a2.tif", {"size 5 m 3", "ha2"}},
                          {"1", {seq, "h50"}},
                          {"2", {dark, "h9d"}},
                          {"3", {direct, "h9i"}}};
  const auto with = [&](const std::string& name, const std::string& numbers,
                        const std::string& bytes) {
    files_now m = as_left;
    if (numbers.empty()) {
      m.erase(name);
    } else {
      m[name] = {numbers, bytes};
    }
    return m;
  };
  const auto inputs_of = [&](const files_now& now) {
    return batch::marker_text("1.0.0", "/w/s.his", now.at("1").first, now.at("2").first,
                              now.at("3").first);
  };
  struct marker_case {
    const char* what;
    std::string marker;
    files_now now;
    bool kept;  // the file systems keep numbers
    batch::marker_verdict::kind verdict;
    std::string why;
    std::size_t input = 0;
    bool reads_bytes = false;  // some file's bytes are read
    bool numbers_moved = false;
    std::vector<std::string> notes = {};
  };
  using kind = batch::marker_verdict::kind;
  const std::vector<std::string> notes{"2 files of an earlier conversion left in ./s\n2/",
                                       "1 frame after the 3 its first header announces was not "
                                       "converted \\n"};
  const std::string remounted = "size 50 modified 1.5 changed 1.5 file 9:7";
  const marker_case cases[] = {
      {"as left: nothing read", marker, as_left, true, kind::already, ""},
      {"as left, with its notes", batch::marker_with_outputs(inputs_marked, outputs, notes),
       as_left, true, kind::already, "", 0, false, false, notes},
      {"as left where numbers are made up: every file read", marker, as_left, false, kind::already,
       "", 0, true},
      {"no marker", "", as_left, true, kind::convert, ""},
      {"the sequence at other numbers, the same bytes (mounted again)", marker,
       with("1", remounted, "h50"), true, kind::already, "", 0, true, true},
      {"a frame at other numbers, the same bytes (restored)", marker,
       with("a1.tif", "size 5 m 9", "ha1"), true, kind::already, "", 0, true, true},
      {"the sequence touched, its bytes changed", marker,
       with("1", "size 50 modified 9.5 changed 9.5 file 8:100", "h51"), true, kind::input_changed,
       "its modification time and its change time", 1, true},
      {"the sequence's bytes changed at the same numbers where they are made up (exFAT)", marker,
       with("1", seq, "h52"), false, kind::input_changed, "its bytes", 1, true},
      {"the dark image rewritten, its time put back", marker,
       with("2", "size 9 modified 2.0 changed 7.0 file 8:101", "h9x"), true, kind::input_changed,
       "its change time", 2, true},
      {"the direct image replaced by a copy of other bytes", marker,
       with("3", "size 9 modified 3.0 changed 9.0 file 8:555", "h9y"), true, kind::input_changed,
       "another file", 3, true},
      {"a frame deleted", marker, with("a2.tif", "", ""), true, kind::output_changed,
       "a2.tif is missing since its conversion"},
      {"a frame truncated", marker, with("a1.tif", "size 100 m 7", "hx"), true,
       kind::output_changed, "a1.tif has changed since its conversion", 0, true},
      {"a frame rewritten at the same numbers where they are made up", marker,
       with("a2.tif", "size 5 m 3", "hy"), false, kind::output_changed,
       "a2.tif has changed since its conversion", 0, true},
      {"the log changed", marker, with("dralvex.log", "size 100 m 7", "hz"), true,
       kind::output_changed, "dralvex.log has changed since its conversion", 0, true},
      {"the same sequence by another path (the path is not judged here)",
       batch::marker_with_outputs(
           batch::marker_text("1.0.0", "/old/s.his", batch::with_bytes(seq, "h50"),
                              batch::with_bytes(dark, "h9d"), batch::with_bytes(direct, "h9i")),
           outputs),
       as_left, true, kind::already, ""},
      {"a marker of an earlier version, which names no path",
       "dralvex-batch 1.0.0\nsequence " + seq + "\ndark " + dark + "\ndirect " + direct +
           "\noutput dralvex.log size 9 m 1\n",
       as_left, true, kind::input_changed, "1.0.0", 0},
      {"a marker of an earlier version, which names no bytes",
       batch::marker_with_outputs(inputs, {{"dralvex.log", "size 9 m 1", ""}}), as_left, true,
       kind::input_changed, "1.0.0", 0},
      {"a marker cut short within a line", marker.substr(0, marker.size() - 3), as_left, true,
       kind::damaged, ""},
      {"a marker cut short after its inputs' part", inputs_marked, as_left, true, kind::damaged,
       ""},
      {"a marker cut short within its inputs' part",
       inputs_marked.substr(0, inputs_marked.find("dark")), as_left, true, kind::damaged, ""},
      {"a marker whose line of a file is altered",
       inputs_marked + "output dralvex.log\n" + marker.substr(inputs_marked.size()), as_left, true,
       kind::damaged, ""},
      {"a file never looked at, as an earlier batch could mark it",
       batch::marker_with_outputs(inputs_marked,
                                  {{"dralvex.log", "size 9 m 1", "hlog"}, {"a2.tif", "", ""}}),
       with("a2.tif", "", ""), true, kind::output_changed,
       "a2.tif is missing since its conversion"},
  };
  for (const marker_case& c : cases) {
    bool read = false;
    batch::marker_files files;
    files.identity = [&](const std::string& name) {
      const auto at = c.now.find(name);
      return at == c.now.end() ? std::string() : at->second.first;
    };
    files.bytes = [&](const std::string& name) {
      read = true;
      const auto at = c.now.find(name);
      return at == c.now.end() ? std::string() : at->second.second;
    };
    files.input_bytes = [&](std::size_t input) {
      read = true;
      return c.now.at(std::to_string(input)).second;
    };
    files.keeps_numbers = [&](std::size_t) { return c.kept; };
    const batch::marker_verdict v = batch::judge_marker(c.marker, inputs_of(c.now), files);
    EXPECT_EQ(v.what, c.verdict) << c.what;
    EXPECT_EQ(v.why, c.why) << c.what;
    EXPECT_EQ(v.input, c.input) << c.what;
    EXPECT_EQ(v.notes, c.notes) << c.what;
    EXPECT_EQ(read, c.reads_bytes) << c.what;
    EXPECT_EQ(v.numbers_moved, c.numbers_moved) << c.what;
    if (c.numbers_moved) {
      // The marker of now, judged again, vouches without reading a byte.
      read = false;
      const batch::marker_verdict again =
          batch::judge_marker(v.renumbered, inputs_of(c.now), files);
      EXPECT_EQ(again.what, kind::already) << c.what;
      EXPECT_FALSE(read) << c.what;
    }
  }
  // The dark and the direct image given the other way round: each is the other's bytes.
  files_now swapped = with("2", direct, "h9i");
  swapped["3"] = {dark, "h9d"};
  batch::marker_files files;
  files.identity = [&](const std::string& name) { return swapped.at(name).first; };
  files.bytes = [&](const std::string& name) { return swapped.at(name).second; };
  files.input_bytes = [&](std::size_t input) { return swapped.at(std::to_string(input)).second; };
  files.keeps_numbers = [](std::size_t) { return false; };
  const batch::marker_verdict v = batch::judge_marker(marker, inputs_of(swapped), files);
  EXPECT_EQ(v.what, kind::input_changed);
  EXPECT_EQ(v.input, 2u);
  EXPECT_TRUE(v.role_taken_by_the_other);
}

TEST(BatchWindows, WildcardsMatchWholeLongNamesWhateverTheCase) {
  struct match_case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const match_case cases[] = {
      {"*.his", "one.his", true}, {"*.his", "two.hisx", false}, {"*.his", "ONE.HIS", true},
      {"*.his", ".his", true},    {"r?n.*", "run.his", true},   {"r?n.*", "rn.his", false},
      {"*a*b*", "xaxxbx", true},  {"*a*b", "ab_ba", false},     {"*", "", true},
      {"a*", "", false},
  };
  for (const match_case& c : cases) {
    EXPECT_EQ(batch::matches_wildcard(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

}  // namespace
