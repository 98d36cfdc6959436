// The administrator's Unix socket.
#include "remote/admin/admin_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "remote/log.h"

namespace remote {
namespace {

// A line that reaches this length without a newline is cut here, and the rest of it is never read.
constexpr std::size_t kLongestCommand = 256;
// Bounds each wait on a client, since the one serving thread handles clients one at a time.
constexpr int kClientTimeoutMs = 2000;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating null, so a path of sizeof sun_path bytes or
  // more is refused rather than cut short.
  if (path.empty() || path.size() >= sizeof a.sun_path)
    throw std::invalid_argument("admin socket path \"" + path + "\" is empty or too long");
  // Copies size() + 1 bytes so the terminating null comes along; the bound checked above keeps it
  // inside sun_path.
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

std::system_error Failure(const std::string& what) {
  // Reads errno at once, so it must be called right after the failing system call and before
  // anything that could change errno.
  return std::system_error(errno, std::generic_category(), what);
}

Socket UnixSocket() {
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw Failure("socket");
  return s;
}

// Whether a server answers at `path`.
bool Answers(const sockaddr_un& a) {
  // A failed connect means nobody listens there; the probe socket closes when `s` goes out of
  // scope.
  Socket s = UnixSocket();
  return ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

void AdminSocket::Start(const std::string& path) {
  if (listener_.valid()) return;
  sockaddr_un a = AddressOf(path);
  struct stat st{};
  // lstat, not stat, so a symbolic link at the path is judged as itself and not as what it points
  // to.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      throw std::invalid_argument("admin socket path \"" + path + "\" is a file of another kind");
    // A socket file alone does not show a live server, so a connect decides: an answer means
    // another server, a refusal means a leftover file that may be removed.
    if (Answers(a))
      throw std::invalid_argument("another server answers on the admin socket \"" + path + "\"");
    ::unlink(path.c_str());  // left by a server that is gone
  }
  Socket s = UnixSocket();
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw Failure("admin socket " + path);
  // chmod runs after bind has made the file and before listen, so no connection can be queued
  // before the mode is set. On failure the new file is unlinked, so a later Start does not find
  // it.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(s.fd(), 8) != 0) {
    std::system_error e = Failure("admin socket " + path);
    ::unlink(path.c_str());
    throw e;
  }
  // The fields are set only after every step has succeeded, so a Start that throws leaves the
  // object unstarted and Stop does nothing.
  path_ = path;
  listener_ = std::move(s);
  thread_ = std::thread([this] { Run(); });
}

void AdminSocket::Stop() {
  if (!listener_.valid()) return;
  // Run treats EINVAL from accept4 as a shutdown and returns. The join waits for that before the
  // descriptor is closed, so Run never accepts on a closed descriptor.
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
  listener_.Close();
  ::unlink(path_.c_str());
}

void AdminSocket::Run() {
  for (;;) {
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before it was accepted is no fault of the
      // listener, so the loop just accepts again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EINVAL) return;  // shut down
      // Out of descriptors: the client port's sessions matter more.
      ::poll(nullptr, 0, 200);
      continue;
    }
    // One client's failure, such as a timeout or a closed connection, is logged, and the loop goes
    // on to the next client.
    try {
      Serve(Socket(fd));
    } catch (const std::exception& e) {
      LogLine(std::string("admin socket: ") + e.what());
    }
  }
}

void AdminSocket::Serve(Socket client) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // SO_PEERCRED gives the connecting process's credentials. Only the same effective user or root
  // is served, whatever the file mode allows.
  if (::getsockopt(client.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      (peer.uid != ::geteuid() && peer.uid != 0)) {
    LogLine("admin socket: refused a client of user " + std::to_string(peer.uid));
    return;
  }
  std::string command;
  char c;
  while (command.size() < kLongestCommand) {
    // One byte per read, so nothing past the newline is consumed.
    client.ReadExact(&c, 1, kClientTimeoutMs, kClientTimeoutMs);
    if (c == '\n') break;
    command += c;
  }
  // Dropping a trailing carriage return lets clients that end lines with CR LF send the same
  // commands.
  if (!command.empty() && command.back() == '\r') command.pop_back();
  nlohmann::json answer;
  if (command == "sessions")
    answer = {{"sessions", sessions_()}};
  else
    answer = {{"error", "unknown command; the commands are: sessions"}};
  // An indent of -1 gives one compact line, as the line protocol needs, and
  // error_handler_t::replace writes invalid UTF-8 as replacement characters instead of throwing.
  std::string line = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  client.WriteAll(line.data(), line.size(), kClientTimeoutMs);
}

std::string AskAdminSocket(const std::string& path, const std::string& command,
                           int timeout_ms) {
  sockaddr_un a = AddressOf(path);
  Socket s = UnixSocket();
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw Failure("cannot reach the admin socket " + path);
  std::string line = command + "\n";
  s.WriteAll(line.data(), line.size(), timeout_ms);
  std::string answer;
  char buf[4096];
  // Reads until the answer ends in a newline or the server closes the connection. A close before
  // any newline returns whatever had arrived.
  for (;;) {
    std::size_t got;
    try {
      got = s.ReadSome(buf, sizeof buf, timeout_ms);
    } catch (const ConnectionClosed&) {
      break;  // the server closes after its answer
    }
    answer.append(buf, got);
    if (!answer.empty() && answer.back() == '\n') break;
  }
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

}  // namespace remote
