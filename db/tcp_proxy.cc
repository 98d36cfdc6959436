// The test proxy's poll loop; see tcp_proxy.h.
#include "db/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace db::testing {

namespace {

// Takes only a numeric IPv4 address, since inet_pton is called with AF_INET; on any failure it
// closes the socket and returns -1.
int Connect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Passes what `from` has to `to`; false at its end or on an error.
bool Pass(int from, int to) {
  // One read per call; the loop resends the rest after a partial write.
  char buffer[65536];
  ssize_t got = ::read(from, buffer, sizeof buffer);
  if (got <= 0) return false;
  for (ssize_t sent = 0; sent < got;) {
    ssize_t n = ::write(to, buffer + sent, static_cast<size_t>(got - sent));
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

}  // namespace

void SplitServer(const std::string& server, std::string& host, int& port) {
  size_t slash = server.find('/');
  host = server.substr(0, slash);
  port = slash == std::string::npos ? 3050 : std::stoi(server.substr(slash + 1));
}

// The zeroed port makes bind pick a free loopback port, which getsockname reads back into `port_`;
// the thread starts only after every descriptor it polls exists.
TcpProxy::TcpProxy(std::string host, int port) : host_(std::move(host)), target_port_(port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("the test proxy cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

// The thread is joined before the descriptors it polls are closed.
TcpProxy::~TcpProxy() {
  Give(Order::kStop);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::Freeze() { Give(Order::kFreeze); }
void TcpProxy::Thaw() { Give(Order::kThaw); }
void TcpProxy::Cut() { Give(Order::kCut); }

// Waits until any earlier order has been taken, posts this one, and wakes the poll with a pipe
// byte. Run clears `order_` and applies the order while holding the mutex, so this call returns
// only once the order has taken effect.
void TcpProxy::Give(Order order) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return order_ == Order::kNone; });
  order_ = order;
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  done_.wait(lock, [this] { return order_ == Order::kNone; });
}

void TcpProxy::Run() {
  struct Pair {
    int client, server;
  };
  std::vector<Pair> pairs;
  bool frozen = false;
  auto close_pair = [](Pair& p) {
    ::close(p.client);
    ::close(p.server);
  };
  for (;;) {
    // `fds[0]` is always the wake pipe; while frozen only the pipe is polled, so no bytes pass and
    // no connections are accepted.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (!frozen) {
      fds.push_back({listener_, POLLIN, 0});
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char byte;
      (void)!::read(wake_[0], &byte, 1);
      std::lock_guard<std::mutex> lock(mutex_);
      Order order = order_;
      order_ = Order::kNone;
      done_.notify_all();
      if (order == Order::kFreeze) frozen = true;
      if (order == Order::kThaw) frozen = false;
      if (order == Order::kCut || order == Order::kStop) {
        for (Pair& p : pairs) close_pair(p);
        pairs.clear();
      }
      if (order == Order::kStop) return;
      continue;  // the descriptors polled may be closed now
    }
    if (frozen) continue;
    if (fds[1].revents) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Each client gets its own connection to the target; if the target cannot be reached, the
        // client is closed at once.
        int server = Connect(host_, target_port_);
        if (server < 0) {
          ::close(client);
        } else {
          int one = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pairs.push_back({client, server});
        }
      }
    }
    std::vector<Pair> open;
    // Pair i was polled at 2 + 2i (client) and 3 + 2i (server); the bound skips pairs added this
    // round.
    for (size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      Pair& p = pairs[i];
      bool alive = true;
      if (fds[2 + 2 * i].revents) alive = Pass(p.client, p.server);
      // Once one side ends, the other is not read, and both sockets are closed together.
      if (alive && fds[3 + 2 * i].revents) alive = Pass(p.server, p.client);
      if (alive) {
        open.push_back(p);
      } else {
        close_pair(p);
      }
    }
    // A pair accepted in this round was not polled yet.
    for (size_t i = (fds.size() - 2) / 2; i < pairs.size(); ++i) open.push_back(pairs[i]);
    pairs.swap(open);
  }
}

}  // namespace db::testing
