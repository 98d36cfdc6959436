// Helpers for tests that need real databases: the embedded engine, temporary folders and
// empty database files, and the address of the loopback server when one runs.
// Used from the test thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace db::testing {

// Prepares the embedded engine once per process (its own folder under the temp folder).
void PrepareEngineForTests();

// A fresh folder under the temp folder, removed with everything in it on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Attach parameters for test databases: UTF8, user sysdba, and the loopback server's password
// when the environment names one.
std::vector<std::string> TestParams();

// Creates an empty UTF8 database of dialect 3 and returns its name.
std::string CreateEmptyDatabase(const std::filesystem::path& folder,
                                const std::string& file_name = "test.fdb");

// The loopback server from VELKARO_FB_SERVER ("127.0.0.1/3051"), if set.
std::optional<std::string> LoopbackServer();
// The loopback server's SYSDBA password from VELKARO_FB_PASSWORD.
std::string LoopbackPassword();
// The folder the loopback server keeps term databases in, from VELKARO_FB_DATA.
std::filesystem::path LoopbackDataFolder();

}  // namespace db::testing
