// Tests that every engine on a term database file keeps its locks in the one shared folder.
#include "db/engine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "db/testing.h"

namespace db {
namespace {

namespace fs = std::filesystem;

// Engines with different lock folders open one file without noticing each other.
TEST(EngineTest, PreparationDropsTheLockFolderVariableEvenWhenItFails) {
  testing::TempFolder folder;
  fs::path unsafe = folder.Path() / "engine";
  fs::create_directory(unsafe);
  // Group- and other-writable, so the ownership check in PrepareEmbeddedEngine must throw.
  chmod(unsafe.c_str(), 0777);
  setenv("FIREBIRD_LOCK", (folder.Path() / "lock").c_str(), 1);
  EXPECT_ANY_THROW(PrepareEmbeddedEngine(unsafe));
  // The variable is gone even though preparation threw before touching the folder.
  EXPECT_EQ(std::getenv("FIREBIRD_LOCK"), nullptr);
  // Clears the variable again, whatever the expectations found, so later tests start without it.
  unsetenv("FIREBIRD_LOCK");
}

// Returns the NUL-separated entries of /proc/<pid>/environ, or an empty string when that file
// cannot be read.
std::string ProcessEnvironment(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EngineTest, LoopbackServerKeepsTheSharedLockFolder) {
  if (access("/usr/sbin/firebird", X_OK) != 0) GTEST_SKIP() << "no firebird3.0-server";
  testing::TempFolder folder;
  const std::string script = std::string(VELKARO_SOURCE_DIR) + "/scripts/firebird-server.sh";
  // Port 20000 plus the pid modulo 10000; for example, pid 123456 gives 23456. FIREBIRD_LOCK is
  // passed to the script, so the test shows that the started server does not inherit it.
  const std::string env = "VELKARO_FB_ROOT='" + (folder.Path() / "root").string() +
                          "' VELKARO_FB_PORT=" + std::to_string(20000 + getpid() % 10000) +
                          " FIREBIRD_LOCK='" + (folder.Path() / "lock").string() + "' ";
  ASSERT_EQ(std::system((env + "bash '" + script + "' start").c_str()), 0);
  std::string pid;
  std::ifstream(folder.Path() / "root" / "firebird.pid") >> pid;
  // Read before stopping, since the /proc entry disappears once the server exits.
  std::string environment = ProcessEnvironment(pid);
  EXPECT_EQ(std::system((env + "bash '" + script + "' stop").c_str()), 0);
  EXPECT_FALSE(environment.empty());
  EXPECT_EQ(environment.find("FIREBIRD_LOCK="), std::string::npos);
}

}  // namespace
}  // namespace db
