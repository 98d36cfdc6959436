// Blocking TCP socket helpers with deadlines, shared by the server transport
// and the client library. A Socket owns its descriptor; Shutdown() may be
// called from another thread to wake a blocked reader or writer (that is how
// the server drops connections at once); everything else belongs to one thread.
#ifndef VELKARO_REMOTE_SOCKET_IO_H_
#define VELKARO_REMOTE_SOCKET_IO_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace remote {

// The peer went away, a deadline passed or the socket was shut down.
class ConnectionClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TlsContext;
class TlsStream;

class Socket {
 public:
  Socket();
  explicit Socket(int fd);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up the descriptor (REQUIRES: no TLS on it).
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

  // Runs the TLS handshake as `context` says (server or client side; a
  // client checks that the server's certificate names `peer_name`) within
  // timeout_ms; from then on every read and write goes through TLS. Throws
  // ConnectionClosed with the reason when the handshake fails.
  void StartTls(std::shared_ptr<TlsContext> context, const std::string& peer_name,
                int timeout_ms);
  bool tls() const { return tls_ != nullptr; }
  // Ends both directions; safe from any thread while the socket is open.
  void Shutdown() const;
  // Sends end-of-stream, then discards what the peer still sends for up to
  // timeout_ms, so that a final message is not lost to a connection reset.
  void FinishGracefully(int timeout_ms) const;

  // Reads exactly n bytes. timeout_ms < 0 waits without limit for the first
  // byte; the whole read must then finish within frame_timeout_ms.
  // Throws ConnectionClosed on end of stream, error or deadline.
  void ReadExact(void* buf, std::size_t n, int first_byte_timeout_ms, int frame_timeout_ms) const;
  // Reads what is there, at least one byte and at most cap, waiting up to
  // timeout_ms for the first; < 0 waits in one blocking receive, without
  // limit unless SetReceiveTimeout set one. Throws ConnectionClosed.
  std::size_t ReadSome(void* buf, std::size_t cap, int timeout_ms) const;
  // The longest a blocking receive waits (0: without limit).
  void SetReceiveTimeout(int timeout_ms);
  // Reads exactly n bytes before deadline. Throws ConnectionClosed.
  void ReadExactUntil(void* buf, std::size_t n,
                      std::chrono::steady_clock::time_point deadline) const;
  // Writes everything within timeout_ms. Throws ConnectionClosed.
  void WriteAll(const void* buf, std::size_t n, int timeout_ms) const;
  // Writes head and then body, in one system call when the socket takes
  // them at once. Throws ConnectionClosed.
  void WriteAll(const void* head, std::size_t head_size, const void* body, std::size_t body_size,
                int timeout_ms) const;

 private:
  // One read or write through TLS, waiting as TLS asks until the deadline
  // (none: without limit); 0 when the deadline passed.
  std::size_t TlsTransfer(bool write, void* buf, std::size_t n,
                          const std::chrono::steady_clock::time_point* deadline) const;

  int fd_ = -1;
  std::unique_ptr<TlsStream> tls_;
  int receive_timeout_ms_ = 0;  // what SetReceiveTimeout set; 0: none
};

struct KeepAlive {
  int idle_ms = 30000;    // "KeepAliveTime"
  int interval_ms = 100;  // "KeepAliveInterval"; Linux counts whole seconds
  int probes = 9;         // unanswered probes before the peer counts as gone
};

// Applies TCP keep-alive, rounding the times up to whole seconds (the
// smallest unit Linux accepts), and TCP_NODELAY. Returns the applied seconds.
struct AppliedKeepAlive {
  int idle_s;
  int interval_s;
  int probes;
};
AppliedKeepAlive ApplyKeepAlive(const Socket& s, const KeepAlive& ka);

// Listens on address:port ("" or "0.0.0.0" means all IPv4 addresses, "::" all
// IPv6 and IPv4). Throws std::system_error with the reason ("Address already
// in use", "Permission denied").
Socket Listen(const std::string& address, std::uint16_t port, int backlog = 1024);
std::uint16_t LocalPort(const Socket& s);
// Connects to host:port within timeout_ms. Throws std::system_error.
Socket Connect(const std::string& host, std::uint16_t port, int timeout_ms = 10000);

}  // namespace remote

#endif  // VELKARO_REMOTE_SOCKET_IO_H_
