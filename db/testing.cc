// Test helpers; see testing.h.
#include "db/testing.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "db/connection.h"
#include "db/engine.h"

namespace db::testing {

namespace fs = std::filesystem;

void PrepareEngineForTests() {
  // The lambda runs once per process, because a function-local static is initialized only once;
  // later calls only read `done`. If PrepareEmbeddedEngine throws, the static stays uninitialized
  // and the next call tries again.
  static bool done = [] {
    // The effective user id in the folder name gives each user sharing one temp folder a folder of
    // its own.
    PrepareEmbeddedEngine(fs::temp_directory_path() /
                          ("velkaro-firebird-test-" + std::to_string(geteuid())));
    return true;
  }();
  (void)done;
}

TempFolder::TempFolder() {
  std::random_device random;
  // create_directory returns false when the folder already exists, so the loop draws new random
  // names until it makes a folder no other TempFolder holds.
  for (;;) {
    path_ = fs::temp_directory_path() /
            ("velkaro-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
    if (fs::create_directory(path_)) break;
  }
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TestParams() {
  std::vector<std::string> params{"lc_ctype=UTF8", "user_name=sysdba"};
  std::string password = LoopbackPassword();
  // An unset or empty password adds no password parameter at all.
  if (!password.empty()) params.push_back("password=" + password);
  return params;
}

std::string CreateEmptyDatabase(const fs::path& folder, const std::string& file_name) {
  PrepareEngineForTests();
  std::string name = (folder / file_name).string();
  CreateDatabase(name, TestParams());
  return name;
}

std::optional<std::string> LoopbackServer() {
  const char* value = std::getenv("VELKARO_FB_SERVER");
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string LoopbackPassword() {
  const char* value = std::getenv("VELKARO_FB_PASSWORD");
  return value ? value : "";
}

fs::path LoopbackDataFolder() {
  const char* value = std::getenv("VELKARO_FB_DATA");
  return value ? fs::path(value) : fs::path();
}

}  // namespace db::testing
