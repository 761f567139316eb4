// The batch's progress in words: what a conversion's log says of how far it is, lengths of time
// as they are read, and the status line cut to a terminal's width.
#include "batch/batch_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BatchProgress, LogTellsTheAnnouncedAndTheWrittenFrames) {
  struct row {
    const char* log;
    std::optional<std::uint64_t> announced;
    std::uint64_t written;
  };
  const row rows[] = {
      {"", std::nullopt, 0},
      {"read /w/x.his(16 bits) 40", std::nullopt, 0},  // the line not ended yet
      {"read /w/x.his(16 bits) 40 images\n", 40, 0},
      {"read /w/x.his(12 bits) 3 images\na1.tif \ra2.tif \r", 3, 2},
      {"read /w/x.his(16 bits) 3 images\na1.tif \ra2.tif \ra3.tif \r\n", 3, 3},
      {"read /w/x.his(16 bits) 3 images\na1.tif \rx2.t", 3, 1},  // a name half written
      // A path that looks like the line does not fool it.
      {"read /w/a(16 bits) 9 images/x.his(16 bits) 2 images\na1.tif \r", 2, 1},
      {"read /w/x.his(16 bits) images\n", std::nullopt, 0},
  };
  for (const row& r : rows) {
    const batch::log_progress p = batch::progress_of_log(r.log);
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

// Cut at a character's start, every character beyond ASCII taken as two columns.
TEST(BatchProgress, StatusLineIsCutToTheTerminalAtACharactersStart) {
  batch::progress_figures f;
  f.total = 12;
  f.running = {{"Messung-µ.his", {40, 3}}, {"测量.his", {std::nullopt, 0}}};
  const std::string whole = batch::status_line(f, 500);
  EXPECT_EQ(whole, "dralvex-batch: 0 of 12 converted | Messung-µ.his 3/40, 测量.his 0");
  for (unsigned columns = 1; columns < 80; ++columns) {
    const std::string cut = batch::status_line(f, columns);
    EXPECT_LE(batch::columns_of(cut), columns - 1) << columns;
    EXPECT_EQ(whole.compare(0, cut.size(), cut), 0) << columns;
    const unsigned char next = cut.size() < whole.size() ? whole[cut.size()] : 0;
    EXPECT_TRUE(next < 0x80 || next >= 0xC0) << "cut inside a character at " << columns;
  }
}

}  // namespace
