/*
 * Checks that ReadFileVersion finds the record this test program embeds in itself, and that it
 * reports nothing for an ELF file without the section, a missing file or a non-ELF file.
 */
#include "shell/file_version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "shell/version_record.h"

// Puts the record into this test binary, so RunningProgramPath's file carries 3.14.15.926.
VELKARO_VERSION_RECORD(3, 14, 15, 926);

namespace shell {
namespace {

TEST(FileVersion, ReadsTheRecordFromTheProgramFile) {
  auto v = ReadFileVersion(RunningProgramPath());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->ToString(), "3.14.15.926");
}

TEST(FileVersion, NoRecordMeansNoVersion) {
  EXPECT_FALSE(ReadFileVersion("/bin/sh").has_value());
  EXPECT_FALSE(ReadFileVersion("/nonexistent/file").has_value());
  std::string junk = ::testing::TempDir() + "/not_elf";
  std::ofstream(junk) << "not an ELF file at all";
  EXPECT_FALSE(ReadFileVersion(junk).has_value());
}

}  // namespace
}  // namespace shell
