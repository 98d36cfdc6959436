// Socket helpers: poll() gives every blocking call its deadline.
#include "remote/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "remote/tls.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so an expired deadline polls once without waiting; a negative value would make poll
// wait without limit.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events`; false on timeout. Throws on poll failure.
bool WaitFor(int fd, short events, int timeout_ms) {
  // A signal (EINTR) repeats the poll; any other poll failure becomes ConnectionClosed, the one
  // failure type the reads and writes report. A negative timeout_ms waits without limit.
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw ConnectionClosed(std::string("poll: ") + std::strerror(errno));
  }
}

std::system_error SysError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Socket::Socket() = default;
Socket::Socket(int fd) : fd_(fd) {}
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      tls_(std::move(other.tls_)),
      receive_timeout_ms_(other.receive_timeout_ms_) {}
Socket::~Socket() { Close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    tls_ = std::move(other.tls_);
    receive_timeout_ms_ = other.receive_timeout_ms_;
  }
  return *this;
}

void Socket::Close() {
  // The TLS stream is destroyed before the descriptor it was built on is closed; fd_ set to -1
  // makes a second Close do nothing.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Socket::StartTls(std::shared_ptr<TlsContext> context, const std::string& peer_name,
                      int timeout_ms) {
  // TLS calls must never block while holding the stream's lock: waiting is
  // done here, with poll, as for plain reads and writes.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  try {
    tls_ = std::make_unique<TlsStream>(std::move(context), fd_, peer_name);
  } catch (const TlsError& e) {
    throw ConnectionClosed(std::string("TLS handshake failed: ") + e.what());
  }
  // One deadline covers the whole handshake: with timeout_ms 5000 and three waits of 2000 ms, the
  // third wait gets only 1000 ms and then fails.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    TlsStream::Want want = TlsStream::Want::kNothing;
    std::string error;
    // true means done; otherwise want names the direction to wait for, and anything else ends the
    // handshake with the text in error.
    if (tls_->Handshake(want, error)) return;
    if (want == TlsStream::Want::kRead || want == TlsStream::Want::kWrite) {
      if (!WaitFor(fd_, want == TlsStream::Want::kRead ? POLLIN : POLLOUT, RemainingMs(deadline)))
        throw ConnectionClosed("TLS handshake failed: no answer within the time limit");
      continue;
    }
    throw ConnectionClosed("TLS handshake failed: " +
                           (error.empty() ? std::string("connection closed by peer") : error));
  }
}

std::size_t Socket::TlsTransfer(bool write, void* buf, std::size_t n,
                                const Clock::time_point* deadline) const {
  // A read may ask to write and a write to read, so the poll direction follows want, not the kind
  // of transfer.
  for (;;) {
    TlsStream::Want want = TlsStream::Want::kNothing;
    std::string error;
    std::size_t moved = write ? tls_->Write(buf, n, want, error) : tls_->Read(buf, n, want, error);
    if (moved > 0) return moved;
    switch (want) {
      case TlsStream::Want::kRead:
      case TlsStream::Want::kWrite:
        if (!WaitFor(fd_, want == TlsStream::Want::kRead ? POLLIN : POLLOUT,
                     deadline ? RemainingMs(*deadline) : -1))
          return 0;
        continue;
      case TlsStream::Want::kClosed:
        throw ConnectionClosed("connection closed by peer");
      default:
        throw ConnectionClosed(std::string(write ? "send" : "recv") + " over TLS: " + error);
    }
  }
}

void Socket::Shutdown() const {
  // shutdown leaves fd_ open, so a reader or writer blocked on it in another thread wakes with end
  // of stream or an error.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::FinishGracefully(int timeout_ms) const {
  if (fd_ < 0) return;
  // The TLS close goes out before the write side is shut down, since nothing can be sent after
  // SHUT_WR.
  if (tls_) tls_->Close();
  ::shutdown(fd_, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char sink[4096];
  std::size_t discarded = 0;
  // Draining stops after 1 << 20 bytes, at the deadline, at end of stream or on a receive error,
  // so a peer that keeps sending cannot stall the close.
  while (discarded < (1u << 20) && WaitFor(fd_, POLLIN, RemainingMs(deadline))) {
    ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
    if (r <= 0) break;
    discarded += static_cast<std::size_t>(r);
  }
}

void Socket::ReadExact(void* buf, std::size_t n, int first_byte_timeout_ms,
                       int frame_timeout_ms) const {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  Clock::time_point deadline{};
  if (tls_) {
    Clock::time_point first = Clock::now() + std::chrono::milliseconds(first_byte_timeout_ms);
    while (got < n) {
      // Before the first byte the wait is bounded by first (none when first_byte_timeout_ms < 0);
      // after it by deadline.
      std::size_t r = TlsTransfer(false, p + got, n - got,
                                  got == 0 ? (first_byte_timeout_ms < 0 ? nullptr : &first)
                                           : &deadline);
      if (r == 0)
        throw ConnectionClosed(got == 0 ? "no data within the time limit"
                                        : "the rest of a message did not arrive in time");
      // The frame deadline counts from the first data: with frame_timeout_ms 2000 and first bytes
      // at 10 s, the rest must arrive by 12 s however long the first byte took.
      if (got == 0) deadline = Clock::now() + std::chrono::milliseconds(frame_timeout_ms);
      got += r;
    }
    return;
  }
  while (got < n) {
    // Data that is already there needs no wait (the common case mid-frame).
    ssize_t r = ::recv(fd_, p + got, n - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait_ms = got == 0 ? first_byte_timeout_ms : RemainingMs(deadline);
      if (!WaitFor(fd_, POLLIN, wait_ms))
        throw ConnectionClosed(got == 0 ? "no data within the time limit"
                                        : "the rest of a message did not arrive in time");
      continue;
    }
    if (r == 0) throw ConnectionClosed("connection closed by peer");
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ConnectionClosed(std::string("recv: ") + std::strerror(errno));
    }
    if (got == 0) deadline = Clock::now() + std::chrono::milliseconds(frame_timeout_ms);
    got += static_cast<std::size_t>(r);
  }
}

std::size_t Socket::ReadSome(void* buf, std::size_t cap, int timeout_ms) const {
  if (tls_) {
    // After StartTls the descriptor is non-blocking, so SO_RCVTIMEO has no effect and the stored
    // receive timeout becomes the poll deadline instead.
    if (timeout_ms < 0) timeout_ms = receive_timeout_ms_ > 0 ? receive_timeout_ms_ : -1;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t r = TlsTransfer(false, buf, cap, timeout_ms < 0 ? nullptr : &deadline);
    if (r == 0) throw ConnectionClosed("no data within the time limit");
    return r;
  }
  // Without a deadline a plain blocking receive is one system call; Shutdown
  // from another thread still wakes it.
  int flags = timeout_ms < 0 ? 0 : MSG_DONTWAIT;
  for (;;) {
    ssize_t r = ::recv(fd_, buf, cap, flags);
    if (r > 0) return static_cast<std::size_t>(r);
    if (r == 0) throw ConnectionClosed("connection closed by peer");
    if (errno == EINTR) continue;
    // With MSG_DONTWAIT, EAGAIN means nothing is there yet and poll waits up to timeout_ms; on a
    // blocking recv it means SO_RCVTIMEO ran out.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw ConnectionClosed(std::string("recv: ") + std::strerror(errno));
    // A blocking receive gives up only when the receive timeout has passed.
    if (flags == 0 || !WaitFor(fd_, POLLIN, timeout_ms))
      throw ConnectionClosed("no data within the time limit");
  }
}

void Socket::SetReceiveTimeout(int timeout_ms) {
  receive_timeout_ms_ = timeout_ms;
  // 2500 ms becomes 2 s and 500000 µs; a zero timeval means no receive limit.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Socket::ReadExactUntil(void* buf, std::size_t n, Clock::time_point deadline) const {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  if (tls_) {
    while (got < n) {
      std::size_t r = TlsTransfer(false, p + got, n - got, &deadline);
      if (r == 0) throw ConnectionClosed("the rest of a message did not arrive in time");
      got += r;
    }
    return;
  }
  while (got < n) {
    ssize_t r = ::recv(fd_, p + got, n - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd_, POLLIN, RemainingMs(deadline)))
        throw ConnectionClosed("the rest of a message did not arrive in time");
      continue;
    }
    if (r == 0) throw ConnectionClosed("connection closed by peer");
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ConnectionClosed(std::string("recv: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
}

void Socket::WriteAll(const void* buf, std::size_t n, int timeout_ms) const {
  const auto* p = static_cast<const char*>(buf);
  Clock::time_point deadline{};  // set when the first wait begins
  std::size_t sent = 0;
  if (tls_) {
    // With TLS the limit starts at once; the plain path below starts it only at the first EAGAIN,
    // so a send that never has to wait never times out.
    deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (sent < n) {
      std::size_t r = TlsTransfer(true, const_cast<char*>(p + sent), n - sent, &deadline);
      if (r == 0) throw ConnectionClosed("the peer did not take the message within the time limit");
      sent += r;
    }
    return;
  }
  while (sent < n) {
    ssize_t r = ::send(fd_, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // With timeout_ms 1000 and the first EAGAIN at 3 s, every later wait in this call shares the
      // deadline of 4 s.
      if (deadline == Clock::time_point{})
        deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      if (!WaitFor(fd_, POLLOUT, RemainingMs(deadline)))
        throw ConnectionClosed("the peer did not take the message within the time limit");
      continue;
    }
    throw ConnectionClosed(std::string("send: ") + std::strerror(errno));
  }
}

void Socket::WriteAll(const void* head, std::size_t head_size, const void* body,
                      std::size_t body_size, int timeout_ms) const {
  if (tls_) {
    // One record for a small message rather than a tiny one for its header.
    char joined[16 << 10];
    // Messages up to 16 KiB are copied into one buffer and written at once; larger ones go as two
    // separate writes.
    if (head_size + body_size <= sizeof joined) {
      std::memcpy(joined, head, head_size);
      std::memcpy(joined + head_size, body, body_size);
      WriteAll(joined, head_size + body_size, timeout_ms);
    } else {
      WriteAll(head, head_size, timeout_ms);
      WriteAll(body, body_size, timeout_ms);
    }
    return;
  }
  // The const_cast is only because iovec holds non-const pointers; sendmsg reads the two parts and
  // does not write them.
  iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  ssize_t r;
  do r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  // sent counts across both parts: a 10-byte head, a 100-byte body and r of 40 mean all of the
  // head and 30 bytes of the body went.
  std::size_t sent = r > 0 ? static_cast<std::size_t>(r) : 0;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    throw ConnectionClosed(std::string("send: ") + std::strerror(errno));
  // What the socket did not take at once goes the ordinary way.
  if (sent < head_size) {
    // Each remaining part gets its own full timeout_ms rather than a share of one deadline.
    WriteAll(static_cast<const char*>(head) + sent, head_size - sent, timeout_ms);
    sent = head_size;
  }
  // sent is at least head_size here, so sent - head_size cannot wrap around.
  if (sent - head_size < body_size)
    WriteAll(static_cast<const char*>(body) + (sent - head_size), body_size - (sent - head_size),
             timeout_ms);
}

AppliedKeepAlive ApplyKeepAlive(const Socket& s, const KeepAlive& ka) {
  // Rounds up with a floor of 1 s: 100 ms gives 1, 1000 gives 1, 1001 gives 2, and 0 or a negative
  // value gives 1.
  auto whole_seconds = [](int ms) { return ms <= 1000 ? 1 : (ms + 999) / 1000; };
  AppliedKeepAlive a{whole_seconds(ka.idle_ms), whole_seconds(ka.interval_ms), ka.probes};
  int on = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &a.idle_s, sizeof a.idle_s);
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &a.interval_s, sizeof a.interval_s);
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPCNT, &a.probes, sizeof a.probes);
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return a;
}

Socket Listen(const std::string& address, std::uint16_t port, int backlog) {
  // Any ':' in the address chooses IPv6; an empty address has none and binds 0.0.0.0.
  bool v6 = address.find(':') != std::string::npos;
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw SysError("socket");
  int on = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    int off = 0;
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1)
      throw std::system_error(EINVAL, std::generic_category(), "listen address " + address);
    rc = ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::string host = address.empty() ? "0.0.0.0" : address;
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
      throw std::system_error(EINVAL, std::generic_category(), "listen address " + address);
    rc = ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) throw SysError("bind to port " + std::to_string(port));
  if (::listen(s.fd(), backlog) != 0) throw SysError("listen on port " + std::to_string(port));
  return s;
}

std::uint16_t LocalPort(const Socket& s) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // 0 when getsockname fails; after a bind to port 0 this yields the port the system picked.
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

Socket Connect(const std::string& host, std::uint16_t port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0)
    throw std::system_error(EHOSTUNREACH, std::generic_category(),
                            "resolve " + host + ": " + ::gai_strerror(rc));
  // Thrown when no address works: it starts as a refusal, which is what remains if every socket()
  // call fails, and each failed attempt replaces it, so the last one is reported.
  std::system_error last(ECONNREFUSED, std::generic_category(), "connect " + host);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking so that connect returns EINPROGRESS and the wait for it can be bounded by poll.
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) continue;
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = SysError("connect to " + host + ":" + std::to_string(port));
      continue;
    }
    // Every address gets the full timeout_ms: two addresses that both time out with 10000 ms take
    // about 20 s.
    if (!WaitFor(s.fd(), POLLOUT, timeout_ms)) {
      last = std::system_error(ETIMEDOUT, std::generic_category(), "connect to " + host);
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      errno = err;
      last = SysError("connect to " + host + ":" + std::to_string(port));
      continue;
    }
    int flags = ::fcntl(s.fd(), F_GETFL);
    ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
    int on = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::freeaddrinfo(res);
    return s;
  }
  ::freeaddrinfo(res);
  throw last;
}

}  // namespace remote
