// A TCP proxy on 127.0.0.1 in front of a database server, for tests of a server that stops
// answering or restarts, without touching the server itself. Freeze() stops passing bytes
// either way and accepting (connecting clients still get through the kernel's backlog and then
// hear nothing, as from a stopped server process); Thaw() goes on; Cut() closes every
// connection passed so far, as a restarting server does.
//
// Only the connections made to the proxy pass it: a Firebird server's event connection goes
// to the server directly.
//
// Threads: one of its own; its methods may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace db::testing {

class TcpProxy {
 public:
  // Listens on a free port of 127.0.0.1 and passes connections on to `host`:`port`.
  // Throws std::runtime_error when it cannot listen.
  TcpProxy(std::string host, int port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // Each returns once the proxy acts on it.
  void Freeze();
  void Thaw();
  void Cut();

 private:
  enum class Order { kNone, kFreeze, kThaw, kCut, kStop };
  void Give(Order order);
  void Run();

  std::string host_;
  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};

  std::mutex mutex_;
  std::condition_variable done_;
  Order order_ = Order::kNone;  // GUARDED_BY(mutex_)
  std::thread thread_;
};

// The host and port of a Firebird server named "host" or "host/port" (port 3050 by default).
void SplitServer(const std::string& server, std::string& host, int& port);

}  // namespace db::testing
