// The frame's file that takes its name only when complete: what had the name keeps it when the
// frame fails late, and no temporary file is left or goes unnoticed. Driven through the writer,
// which reports what the file cannot do.
#include "output/atomic_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "output/frame_writer.h"
#include "tests/output_support.h"

using namespace output_tests;
using namespace test_support;

namespace {

// A hidden temporary file that cannot be removed must not go unnoticed. Here a directory takes
// its place before the frame is dropped, which unlink refuses whoever runs the test.
TEST(AtomicFile, TemporaryFileThatCannotBeRemovedIsReported) {
  in_temp_dir cwd;
  output::frame_writer writer(false);
  ASSERT_EQ(writer.begin("a1.tif", 64, 64, "d"), output::write_result::written);
  for (const std::string& name : directory_entries()) {
    if (name.front() != '.') continue;
    std::filesystem::rename(name, "moved");
    std::filesystem::create_directory(name);
    std::filesystem::create_directory(name + "/x");  // not empty either
  }
  testing::internal::CaptureStderr();
  writer.discard();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string prefix = "cannot remove temporary file .a1.tif.";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  EXPECT_NE(err.find(".tmp: "), std::string::npos) << err;  // and the reason, by system
  EXPECT_FALSE(file_exists("a1.tif"));
}

TEST(AtomicFile, ExistingFileIsReplacedNotExtended) {
  in_temp_dir cwd;
  write_bytes("a1.tif", bytes(100000, 0x55));
  const auto plane = test_plane(6);
  output::frame_writer writer;
  ASSERT_EQ(write_frame(writer, "a1.tif", 3, 2, "d", plane), output::write_result::written);
  write_with_tiffopen("reference.tif", 3, 2, "d", plane.data());
  EXPECT_EQ(read_bytes("a1.tif"), read_bytes("reference.tif"));
}

// A close that fails after the file's data was handed over (NFS reports a failed write there):
// this binary is linked with close wrapped, so a test can have it fail with EIO.
bool closes_fail = false;

TEST(AtomicFile, CloseThatFailsKeepsWhatHadTheName) {
  for (const bool unnamed : k_temporary_kinds) {
    SCOPED_TRACE(unnamed ? "unnamed" : "hidden name");
    in_temp_dir cwd;
    write_bytes("a1.tif", bytes(10, 0x55));
    output::frame_writer writer(unnamed);
    for (const char* name : {"a1.tif", "a2.tif"}) {
      closes_fail = true;
      testing::internal::CaptureStderr();
      const auto result = write_frame(writer, name, 3, 2, "d", test_plane(6));
      closes_fail = false;
      EXPECT_EQ(result, output::write_result::failed) << name;
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                std::string("cannot write ") + name + ": Input/output error\n");
    }
    EXPECT_EQ(read_bytes("a1.tif"), bytes(10, 0x55));
    EXPECT_EQ(directory_entries(), std::vector<std::string>{"a1.tif"});
  }
}

// The final name can change while a frame is written; taking it then must fail and say so.
TEST(AtomicFile, NameTakenByADirectoryDuringTheWriteFailsTheFrame) {
  for (const bool unnamed : k_temporary_kinds) {
    SCOPED_TRACE(unnamed ? "unnamed" : "hidden name");
    in_temp_dir cwd;
    output::frame_writer writer(unnamed);
    const auto plane = test_plane(6);
    ASSERT_EQ(writer.begin("a1.tif", 3, 2, "d"), output::write_result::written);
    ASSERT_EQ(writer.append(plane.data(), plane.size()), output::write_result::written);
    std::filesystem::create_directory("a1.tif");
    testing::internal::CaptureStderr();
    EXPECT_EQ(writer.commit(), output::write_result::failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot write a1.tif: Is a directory\n");
    EXPECT_TRUE(std::filesystem::is_directory("a1.tif"));
    EXPECT_EQ(directory_entries(), std::vector<std::string>{"a1.tif"});
  }
}

}  // namespace

extern "C" int __real_close(int fd);
extern "C" int __wrap_close(int fd) {
  const int result = __real_close(fd);
  if (!closes_fail || result != 0) return result;
  errno = EIO;
  return -1;
}
