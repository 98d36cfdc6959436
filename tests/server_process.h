// Runs the built brevant program as a child process for end-to-end tests:
// copies it into a fresh folder (its configuration file is the program's
// path with ".ini", so each test gets its own), starts it, and reads its
// standard error.
#ifndef VELKARO_TESTS_SERVER_PROCESS_H_
#define VELKARO_TESTS_SERVER_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace testing_support {

class ServerProcess {
 public:
  // ini_text: contents of brevant.ini, or nullopt for no file at all.
  // address_space_bytes: when not 0, the process's address-space limit;
  // descriptor_limit: when not 0, the most descriptors it may hold open.
  explicit ServerProcess(const std::optional<std::string>& ini_text,
                         std::size_t address_space_bytes = 0, std::size_t descriptor_limit = 0);
  ~ServerProcess();  // kills the process if still running and removes the folder

  // Waits until standard error contains `text`; false after timeout_ms.
  bool WaitForLog(const std::string& text, int timeout_ms = 5000) const;
  std::string Log() const;
  // Sends a signal; Wait returns the exit code (or -signal), nullopt on timeout.
  void Signal(int sig) const;
  std::optional<int> Wait(int timeout_ms = 5000);
  bool Running();
  // The port the server logged it listens on, or 0.
  int ListeningPort() const;
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The term name of the term database StartWithTermDatabase creates.
inline constexpr const char* kTestTerm = "2014-2015学年第2学期";
// Where the term database of StartWithTermDatabase lies.
enum class TermDatabaseAt {
  kDataFolder,      // a file in brevant's data folder, opened by the embedded engine
  kLoopbackServer,  // on the loopback Firebird server that VELKARO_FB_SERVER names
};
// Whether VELKARO_FB_SERVER names a loopback Firebird server (scripts/firebird-server.sh).
bool HaveLoopbackServer();
// Starts brevant on a free port with a term database for kTestTerm, and waits
// until it listens. The database is empty, or as brevant-termdb's
// `termdb_options` make it ("--demo --orders 500"). Returns nullptr when that
// fails (the reason goes to standard error).
// `more_ini` is appended to its brevant.ini (sections of its own).
std::unique_ptr<ServerProcess> StartWithTermDatabase(
    const std::string& termdb_options = "", TermDatabaseAt at = TermDatabaseAt::kDataFolder,
    const std::string& more_ini = "");
// Whether something accepts connections on 127.0.0.1:port.
bool Accepts(int port);

}  // namespace testing_support

#endif  // VELKARO_TESTS_SERVER_PROCESS_H_
