// Inputs known by identity: a run never replaces one of its own input files.
#include "output/input_guard.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/output_support.h"

using namespace output_tests;
using namespace test_support;

namespace {

// A file is an input by device and inode together: the same inode number on another file
// system is another file.
TEST(InputGuard, InputsAreKnownByDeviceAndInode) {
  in_temp_dir cwd;
  write_bytes("a1.tif", bytes(4, 1));
  std::vector<output::file_identity> inputs;
  output::add_input_identity("a1.tif", inputs);
  ASSERT_EQ(inputs.size(), 1u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(output::may_replace("a1.tif", inputs));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a1.tif is an input file of this run; not replaced\n");
  inputs[0].device = inputs[0].device + 1;
  EXPECT_TRUE(output::may_replace("a1.tif", inputs));
}

}  // namespace
