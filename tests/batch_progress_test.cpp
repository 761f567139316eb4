// The batch's progress in words: what a conversion's log says of how far it is, lengths of time
// as they are read, and the status line cut to a terminal's width.
#include "batch/batch_progress.h"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <locale.h>
#include <wchar.h>

#include <clocale>
#include <cwchar>
#endif
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

namespace {

TEST(BatchProgress, LogTellsTheAnnouncedAndTheWrittenFrames) {
  struct row {
    std::string log;
    std::optional<std::uint64_t> announced;
    std::uint64_t written;
  };
  const std::string head = "dark image: /d\ndirect image: /i\nread /w/x.his(";
  const row rows[] = {
      {"", std::nullopt, 0},
      {head + "16 bits) 40", std::nullopt, 0},  // the line not ended yet
      {head + "16 bits) 40 images\n", 40, 0},
      {head + "12 bits) 3 images\na1.tif \ra2.tif \r", 3, 2},
      {head + "16 bits) 3 images\na1.tif \ra2.tif \ra3.tif \r\n", 3, 3},
      {head + "16 bits) 3 images\na1.tif \rx2.t", 3, 1},          // a name half written
      {head + "16 bits) 10 images\na01.tif \ra2.tif \r", 10, 1},  // not the rule's name
      {head + "16 bits) images\n", std::nullopt, 0},
      // Another sequence's lines, or lines before dralvex's first, are not this one's.
      {"dark image: /d\ndirect image: /i\nread /w/y.his(16 bits) 3 images\na1.tif \r", std::nullopt,
       0},
      {"read /w/x.his(16 bits) 3 images\na1.tif \r", std::nullopt, 0},
  };
  for (const row& r : rows) {
    const batch::log_progress p = batch::progress_of_log(r.log, {"/w/x.his", "/d", "/i"});
    EXPECT_EQ(p.announced, r.announced) << r.log;
    EXPECT_EQ(p.written, r.written) << r.log;
  }
}

TEST(BatchProgress, DurationsReadAsAPersonReadsThem) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {-5, "0.0 s"},           {0, "0.0 s"},
      {449, "0.4 s"},          {9949, "9.9 s"},
      {9950, "10 s"},          {52400, "52 s"},
      {59499, "59 s"},         {59500, "1 min 00 s"},
      {185000, "3 min 05 s"},  {3599499, "59 min 59 s"},
      {3599500, "1 h 00 min"}, {7620000, "2 h 07 min"}};
  for (const auto& [ms, text] : rows) EXPECT_EQ(batch::duration_text(ms), text) << ms;
  EXPECT_EQ(batch::sequence_line("run3.his", 1800, 52000),
            "dralvex-batch: run3.his: 1800 frames converted in 52 s\n");
  EXPECT_EQ(batch::sequence_line("one.his", 1, 400),
            "dralvex-batch: one.his: 1 frame converted in 0.4 s\n");
}

// Every character takes the columns a terminal gives it: wide East Asian ones two, combining ones
// none, the rest one, whatever C library the test runs on.
TEST(BatchProgress, ColumnsOfCharactersAreATerminals) {
  EXPECT_EQ(batch::columns_of("Messung-\u00b5.his"), 13u);
  EXPECT_EQ(batch::columns_of("\u6d4b\u91cf.his"), 8u);
  EXPECT_EQ(batch::columns_of("Cafe\u0301.his"), 8u);  // e and its combining acute: one
  EXPECT_EQ(batch::columns_of("\xff.his"), 5u);        // a byte of no character: one
  struct range {
    const char* what;
    char32_t first, last;
    unsigned columns;
  };
  const range ranges[] = {
      {"Latin-1 letters", 0xC0, 0xFF, 1},
      {"Greek and Cyrillic", 0x391, 0x44F, 1},
      {"combining diacritical marks", 0x300, 0x36F, 0},
      {"combining marks for symbols", 0x20D0, 0x20F0, 0},
      {"Hangul Jamo's leading consonants", 0x1100, 0x115F, 2},
      {"CJK unified ideographs", 0x4E00, 0x9FFF, 2},
      {"Hangul syllables", 0xAC00, 0xD7A3, 2},
      {"fullwidth forms", 0xFF01, 0xFF60, 2},
      {"emoticons", 0x1F600, 0x1F64F, 2},
      {"CJK extension B", 0x20000, 0x2A6DF, 2},
  };
  for (const range& r : ranges) {
    for (char32_t c = r.first; c <= r.last; ++c) {
      ASSERT_EQ(batch::character_columns(c), r.columns)
          << r.what << ": U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

// The table is the one glibc 2.36 gives for C.UTF-8: where the test runs on that C library, every
// character is compared with its wcwidth (another C library's table may differ with no fault of
// the code's, as terminals differ; the rows above hold there).
TEST(BatchProgress, ColumnsOfEveryCharacterAreGlibc236s) {
#if defined(__GLIBC__)
  if (std::string(::gnu_get_libc_version()) != "2.36") {
    GTEST_SKIP() << "the table came from glibc 2.36's wcwidth; this is glibc "
                 << ::gnu_get_libc_version();
  }
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!utf8) GTEST_SKIP() << "no C.UTF-8 locale to judge by";
  const locale_t before = ::uselocale(utf8);
  std::size_t wrong = 0;
  for (char32_t c = 0xA0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const int width = ::wcwidth(static_cast<wchar_t>(c));
    if (width >= 0 && batch::character_columns(c) != static_cast<unsigned>(width) && ++wrong < 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << ": " << width;
    }
  }
  ::uselocale(before);
  ::freelocale(utf8);
  EXPECT_EQ(wrong, 0u);
#else
  GTEST_SKIP() << "the table came from glibc 2.36's wcwidth; this C library is not glibc";
#endif
}

// No name moves the cursor of a terminal: control characters are shown as ls -b shows them.
TEST(BatchProgress, ControlCharactersOfNamesAreEscapedForATerminal) {
  const std::pair<std::string, std::string> rows[] = {
      {"new\nline.his", "new\\nline.his"},
      {"\ttab\r.his", "\\ttab\\r.his"},
      {"\x1b[2J.his", "\\e[2J.his"},
      {"bell\a.his", "bell\\007.his"},
      {"csi\xc2\x9b.his", "csi\\302\\233.his"},
      {"Messung-\u00b5 \u6d4b.his", "Messung-\u00b5 \u6d4b.his"},
      // Bytes that are no part of valid UTF-8 (a name in Latin-1, a sequence cut short, an
      // overlong form, a surrogate), each in octal.
      {"Probe \xb5\xb5.his", "Probe \\265\\265.his"},
      {"cut\xe6\xb5.his", "cut\\346\\265.his"},
      {"long\xc0\xaf.his", "long\\300\\257.his"},
      {"half\xed\xa0\x80.his", "half\\355\\240\\200.his"},
  };
  for (const auto& [name, shown] : rows) EXPECT_EQ(batch::escaped_for_terminal(name), shown);
  // Escaped, a name of stray bytes is measured and shortened as it shows, never past its width.
  const std::string latin1 =
      batch::escaped_for_terminal("Messwerte Probe 17 Temperatur " + std::string(30, '\xb5'));
  EXPECT_EQ(batch::columns_of(latin1), 30u + 30u * 4u);
  for (std::size_t columns = 5; columns < 60; ++columns) {
    const std::string shortened = batch::shortened_in_middle(latin1, columns);
    EXPECT_LE(batch::columns_of(shortened), columns) << shortened;
  }
}

// At any width, even 1 to 3 columns, the drawing never reaches past the last column before a
// carriage return: no row is added.
TEST(BatchProgress, DrawingAddsNoRowAtAnyWidth) {
  batch::progress_figures f;
  f.total = 3;
  f.running = {{"a.his", {4, 1}}};
  for (std::size_t width = 1; width <= 90; ++width) {
    for (const std::size_t drawn :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, width, width + 40}) {
      const batch::drawing d = batch::status_drawing(f, width, drawn);
      std::size_t from = 0;
      while (from <= d.text.size()) {
        const std::size_t end = std::min(d.text.find('\r', from), d.text.size());
        EXPECT_LE(batch::columns_of(d.text.substr(from, end - from)), width)
            << width << " " << drawn;
        from = end + 1;
      }
      EXPECT_GE(d.drawn, 1u);
      EXPECT_LE(batch::columns_of(batch::status_clearing(d.drawn, width, true)), width + 2);
    }
  }
}

// The line never wraps, and each sequence it names keeps its frames in view: names are shortened
// in the middle, and where even that is too little, the last are counted as "+N more".
TEST(BatchProgress, StatusLineKeepsTheFramesOfEachSequenceItNames) {
  batch::progress_figures f;
  f.total = 12;
  f.running = {{"run 0 with a rather long name for the status line.his", {30, 12}},
               {"Messung-\u00b5.his", {40, 3}},
               {"\u6d4b\u91cf.his", {std::nullopt, 0}}};
  EXPECT_EQ(batch::status_line(f, 500),
            "dralvex-batch: 0 of 12 converted | run 0 with a rather long name for the status "
            "line.his 12/30, Messung-\u00b5.his 3/40, \u6d4b\u91cf.his 0");
  EXPECT_EQ(batch::status_line(f, 100),
            "dralvex-batch: 0 of 12 converted | run 0 with a \u2026tus line.his 12/30, "
            "Messung-\u00b5.his 3/40, \u6d4b\u91cf.his 0");
  const std::string counts[] = {" 12/30", " 3/40", " 0"};
  const std::string start = "dralvex-batch: 0 of 12 converted | ";
  for (unsigned columns = 1; columns < 140; ++columns) {
    const std::string line = batch::status_line(f, columns);
    EXPECT_LE(batch::columns_of(line), columns - 1) << columns;
    if (line.rfind(start, 0) != 0) continue;  // only the figures before the names fit
    std::vector<std::string> entries;
    for (std::size_t at = start.size(); at <= line.size();) {
      const std::size_t end = std::min(line.find(", ", at), line.size());
      entries.push_back(line.substr(at, end - at));
      at = end + 2;
    }
    std::size_t named = 0;
    for (const std::string& entry : entries) {
      if (entry[0] == '+') {
        const std::string rest = named == 0 ? " running" : " more";
        EXPECT_EQ(entry, std::string("+").append(std::to_string(3 - named)).append(rest)) << line;
        break;
      }
      ASSERT_LT(named, 3u) << line;
      const std::string& count = counts[named++];
      EXPECT_EQ(entry.compare(entry.size() - count.size(), count.size(), count), 0) << line;
    }
  }
  batch::progress_figures g;
  g.total = 12;
  // The running sequences before the rate and the time left, which go as columns run out: the
  // time left first.
  g.elapsed = 2000;
  g.frames_done = 20;
  g.bytes_done = 4000000;
  g.bytes_left = 4000000;
  g.running = {{"run4.his", {40, 12}}, {"run5.his", {40, 3}}};
  const std::string both = "dralvex-batch: 0 of 12 converted | run4.his 12/40, run5.his 3/40";
  EXPECT_EQ(batch::status_line(g, 200), both + " | 10 frames/s, 2.0 MB/s, 2.0 s left");
  EXPECT_EQ(batch::status_line(g, 95), both + " | 10 frames/s, 2.0 MB/s");
  EXPECT_EQ(batch::status_line(g, 80), both + " | 10 frames/s");
  EXPECT_EQ(batch::status_line(g, 70), both);
}

// The time left: from bytes where the sequences have sizes, from the frames their headers
// announce where they have none (FIFOs), in a mix the longer of the two as they run side by side,
// and unknown while a sequence without a size has not told its frames or a kind has no rate.
TEST(BatchProgress, TimeLeftFromBytesFromFramesOrUnknown) {
  struct row {
    const char* what;
    std::uint64_t bytes_done, bytes_left, frames_done, frames_left, fifo_frames_done;
    std::size_t unknown;
    const char* line;
  };
  const row rows[] = {
      {"files only", 4000000, 8000000, 40, 0, 0, 0,
       "dralvex-batch: 0 of 4 converted | 10 frames/s, 1.0 MB/s, 8.0 s left"},
      {"FIFOs only", 0, 0, 40, 60, 40, 0,
       "dralvex-batch: 0 of 4 converted | 10 frames/s, 6.0 s left"},
      {"a mix, the FIFOs last", 2000000, 2000000, 40, 60, 20, 0,
       "dralvex-batch: 0 of 4 converted | 10 frames/s, 0.5 MB/s, 12 s left"},
      {"a mix, the files last", 2000000, 6000000, 40, 20, 20, 0,
       "dralvex-batch: 0 of 4 converted | 10 frames/s, 0.5 MB/s, 12 s left"},
      {"a FIFO not yet read", 2000000, 2000000, 40, 20, 20, 1,
       "dralvex-batch: 0 of 4 converted | 10 frames/s, 0.5 MB/s, time left unknown"},
      {"a FIFO read, none of its frames written", 2000000, 2000000, 40, 20, 0, 0,
       "dralvex-batch: 0 of 4 converted | 10 frames/s, 0.5 MB/s, time left unknown"},
      {"no frame yet", 0, 8000000, 0, 0, 0, 0,
       "dralvex-batch: 0 of 4 converted | 0.0 frames/s, 0.0 MB/s"},
  };
  for (const row& r : rows) {
    batch::progress_figures f;
    f.total = 4;
    f.elapsed = 4000;
    f.bytes_done = r.bytes_done;
    f.bytes_left = r.bytes_left;
    f.frames_done = r.frames_done;
    f.frames_left = r.frames_left;
    f.frames_done_without_size = r.fifo_frames_done;
    f.unknown_left = r.unknown;
    EXPECT_EQ(batch::status_line(f, 200), r.line) << r.what;
  }
}

}  // namespace
