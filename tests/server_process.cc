// Child-process control for end-to-end tests.
#include "tests/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace fs = std::filesystem;

ServerProcess::ServerProcess(const std::optional<std::string>& ini_text,
                             std::size_t address_space_bytes, std::size_t descriptor_limit) {
  char tmpl[] = "/tmp/brevant-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  const std::string program = folder_ + "/brevant";
  fs::copy_file(BREVANT_PROGRAM, program);
  if (ini_text) std::ofstream(folder_ + "/brevant.ini") << *ini_text;
  log_path_ = folder_ + "/stderr.log";
  pid_ = ::fork();
  // In the child, standard output and error both go to stderr.log, the working directory becomes
  // the folder, any limits are set, and exec replaces the process; if exec fails, the child exits
  // with 127.
  if (pid_ == 0) {
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    ::chdir(folder_.c_str());
    // Zero means no limit is set; soft and hard limits get the same value, so the child cannot
    // raise them.
    if (address_space_bytes) {
      rlimit limit{address_space_bytes, address_space_bytes};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (descriptor_limit) {
      rlimit limit{descriptor_limit, descriptor_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

// Only a child still running is killed; Running also reaps a child that has already exited. The
// folder is removed through an error code, so the destructor never throws.
ServerProcess::~ServerProcess() {
  if (pid_ > 0 && Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

// Rereads the whole file on each call, so it returns what the child has written so far.
std::string ServerProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks at least once, even with a zero timeout, then polls every 10 ms until the text appears or
// the deadline passes.
bool ServerProcess::WaitForLog(const std::string& text, int timeout_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void ServerProcess::Signal(int sig) const { ::kill(pid_, sig); }

// Polls without blocking; once the child is reaped, pid_ becomes -1, so later calls to Running and
// the destructor leave it alone. A normal exit gives its code, and a death by signal gives the
// negated signal number, e.g. -9 after SIGKILL.
std::optional<int> ServerProcess::Wait(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ServerProcess::ListeningPort() const {
  std::smatch m;
  std::string log = Log();
  static const std::regex kListening("listening on .*, port ([0-9]+)");
  return std::regex_search(log, m, kListening) ? std::stoi(m[1]) : 0;
}

// Binding to port 0 lets the kernel choose; the socket is closed before returning, so the port is
// free only at that moment.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A successful connect on loopback means something listens there; the socket is closed either way.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Needs VELKARO_FB_SERVER set and non-empty, and VELKARO_FB_DATA set.
bool HaveLoopbackServer() {
  const char* server = std::getenv("VELKARO_FB_SERVER");
  return server && *server && std::getenv("VELKARO_FB_DATA");
}

std::unique_ptr<ServerProcess> StartWithTermDatabase(const std::string& termdb_options,
                                                     TermDatabaseAt at,
                                                     const std::string& more_ini) {
  // The port FreePort picks is written into the [客户端] section.
  std::string ini = "[客户端]\nPort=" + std::to_string(FreePort()) + "\n";
  // The server resolves the bare file name in its own data folder, which
  // this process may write to: the database is made there as a local file,
  // before the server opens it.
  std::string folder;
  if (at == TermDatabaseAt::kLoopbackServer) {
    if (!HaveLoopbackServer()) {
      std::fprintf(stderr, "no loopback Firebird server: VELKARO_FB_SERVER is not set\n");
      return nullptr;
    }
    const char* password = std::getenv("VELKARO_FB_PASSWORD");
    ini += std::string("[DBCon]\nRemoteServer=") + std::getenv("VELKARO_FB_SERVER") +
           "\nPassword=" + (password ? password : "") + "\n";
    folder = std::getenv("VELKARO_FB_DATA");
    std::error_code ignored;
    // Clears a database file left in the shared data folder, so the tool creates it afresh.
    std::filesystem::remove(folder + "/QUARTZMEADOW142.fdb", ignored);
  }
  auto server = std::make_unique<ServerProcess>(ini + more_ini);
  // Without a loopback server, the database goes into the data subfolder of this server's own
  // folder.
  if (folder.empty()) folder = server->folder() + "/data";
  std::string command = std::string(BREVANT_TERMDB) + " --term 142 " + termdb_options +
                        " --folder '" + folder + "' >/dev/null";
  // On failure the returned nullptr drops the server object, whose destructor kills the child.
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "brevant-termdb failed\n");
    return nullptr;
  }
  if (!server->WaitForLog("listening on")) {
    std::fprintf(stderr, "brevant did not start:\n%s\n", server->Log().c_str());
    return nullptr;
  }
  return server;
}

}  // namespace testing_support
