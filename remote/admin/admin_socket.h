// A local channel for the administrator: a Unix socket that only the
// server's own user (or root) may use, apart from the client port. A client
// writes one command line and reads one JSON line back:
//
//   sessions   ->  {"sessions":[{...}, ...]}   (see SessionActivity::Snapshot)
//
// The socket file is made readable and writable by its owner only, and every
// peer's credentials are checked as well, so a loose folder mode does not
// open it to others.
//
// Threads: Start and Stop from one thread; commands are answered one at a
// time on a thread of the socket's own.
#ifndef VELKARO_REMOTE_ADMIN_ADMIN_SOCKET_H_
#define VELKARO_REMOTE_ADMIN_ADMIN_SOCKET_H_

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "remote/socket_io.h"

namespace remote {

class AdminSocket {
 public:
  using SessionList = std::function<nlohmann::json()>;
  explicit AdminSocket(SessionList sessions) : sessions_(std::move(sessions)) {}
  ~AdminSocket() { Stop(); }
  AdminSocket(const AdminSocket&) = delete;
  AdminSocket& operator=(const AdminSocket&) = delete;

  // Listens at `path`. A socket file left by a server that is gone is
  // replaced; any other file there, or a server still answering there, is an
  // error. Throws std::system_error or std::invalid_argument.
  void Start(const std::string& path);
  // Stops answering and removes the socket file.
  void Stop();

 private:
  void Run();
  void Serve(Socket client);

  SessionList sessions_;
  std::string path_;
  Socket listener_;
  std::thread thread_;
};

// Sends `command` to the admin socket at `path` and returns the answer line.
// Throws std::system_error or ConnectionClosed.
std::string AskAdminSocket(const std::string& path, const std::string& command,
                           int timeout_ms = 5000);

}  // namespace remote

#endif  // VELKARO_REMOTE_ADMIN_ADMIN_SOCKET_H_
