// Misbehaving clients and a silent database server against the real brevant
// program, each case on a fresh server, next to a well-behaved client that
// connected before and calls EchoString throughout:
//
//  1. descriptors: the server runs with RLIMIT_NOFILE 1100 and gets 1,200
//     connections, which then close; is a new client served again, and when?
//  2. unread replies: 100 clients send an 8 MB EchoString each and never read.
//  3. connection flood: 10,000 connections with a hello, from one address and
//     then from 40.
//  4. most connections: connections in steps until the first failure.
//  5. silent database: the Firebird server of the term databases stops for
//     15 s, goes on, then restarts.
//
// Each case prints one row: the server's memory, threads and descriptors,
// the well-behaved client's round trips, whether a new client is served
// afterwards, and what the misbehaving clients got. --brevant runs the same
// cases against another build of the program (an older one, for "before"
// figures).
//
//   bash bench/run.sh attack
//   build-bench/bin/attack_bench [--brevant PATH] [fd] [unread] [flood] [most] [silentdb]
//
// Processes: the cases run in a child process; this process adopts whatever
// it leaves behind (child subreaper) and, when it ends, stops those processes
// and removes the run's folder, so that a failure or Ctrl+C leaves no server
// running. The misbehaving connections live in holder processes, each with a
// descriptor table of its own, so the benchmark's own descriptor limit is
// never the one reached.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/brevant_client.h"
#include "remote/frame_codec.h"

namespace {

using namespace bench;  // timing, machine state, the brevant program
namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kTerm = "2014-2015学年第2学期";
// Below this much available memory a case stops early: the machine is shared.
constexpr long kMemoryFloorKiB = 2L << 20;
// Process ids left free for everyone else while the server grows threads.
constexpr long kPidReserve = 4096;

struct Settings {
  std::string program;         // brevant to run; empty: the one built with the benchmarks
  std::string folder;          // this run's folder: servers, the Firebird server
  std::set<std::string> only;  // cases to run; empty: all
  rlim_t max_files = 0;        // the hard RLIMIT_NOFILE here
};
Settings g;

// ---- /proc ----

// "Threads:" is a plain number, read like the KiB values.
long Threads(pid_t pid) { return StatusKiB(pid, "Threads:"); }

long Descriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

long MemAvailableKiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key >> value >> unit)
    if (key == "MemAvailable:") return value;
  return -1;
}

long ReadNumber(const char* path) {
  std::ifstream in(path);
  long v = -1;
  in >> v;
  return v;
}

// Threads of the whole system ("running/total" in /proc/loadavg).
long SystemThreads() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c, tasks;
  in >> a >> b >> c >> tasks;
  auto slash = tasks.find('/');
  return slash == std::string::npos ? -1 : std::atol(tasks.c_str() + slash + 1);
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// ---- Text ----

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// One line of at most n bytes: tabs and line breaks of server texts would
// break the holders' replies and the table.
std::string Clean(std::string_view text, std::size_t n = 90) {
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  if (out.size() > n) out = out.substr(0, n - 3) + "...";
  return out;
}

std::string Mib(long kib) { return kib < 0 ? "-" : Format("%.0f", kib / 1024.0); }
std::string Count(long n) { return n < 0 ? "-" : std::to_string(n); }

// Outcome texts with how many connections had each.
using Tally = std::map<std::string, long>;

std::string Describe(const Tally& tally, std::size_t texts = 4) {
  std::vector<std::pair<long, std::string>> order;
  for (const auto& [text, n] : tally) order.emplace_back(n, text);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string out;
  long rest = 0, rest_texts = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i < texts) {
      if (!out.empty()) out += "; ";
      out += std::to_string(order[i].first) + " " + order[i].second;
    } else {
      rest += order[i].first;
      ++rest_texts;
    }
  }
  if (rest_texts > 0) out += Format("; %ld with %ld other texts", rest, rest_texts);
  return out.empty() ? "-" : out;
}

// ---- Messages ----

std::string Frame(std::string_view message, bool plain = false) {
  remote::FrameLimits limits;
  if (plain) limits.compress_more_than = static_cast<std::size_t>(-1);
  return remote::EncodeFrame(message, limits);
}

std::string HelloFrame() { return Frame(R"({"hello":"Brevant","protocol":1})"); }

std::string EchoText(std::string_view value) {
  return "{\"id\":1,\"method\":\"TServerMethods1.EchoString\",\"params\":[\"" + std::string(value) +
         "\"]}";
}

// What a message from the server is, in a few words.
std::string Classify(std::string_view text) {
  json m = json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return "a message that is not a JSON object";
  auto message = [&] {
    const json& e = m["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string())
      return Clean(e["message"].get<std::string>());
    return std::string("(no message)");
  };
  if (m.contains("fatal") && m["fatal"] == true) return "fatal \"" + message() + "\"";
  if (m.contains("hello")) return "hello";
  if (m.contains("result")) return "answer";
  if (m.contains("error")) return "error \"" + message() + "\"";
  return "push";
}

// ---- Misbehaving connections (in a holder process) ----

struct SwarmConfig {
  int port = 0;
  int sources = 0;      // 0: from 127.0.0.1; n: from 127.0.0.2 ... 127.0.0.(n+1) in turn
  int first = 0;        // this holder's connections are numbered first, first + stride, ...
  int stride = 1;       //   among those of all holders
  int check_every = 0;  // EchoString on every n-th connection once its hello is answered
  int waiting = 1000;   // connections waiting for a connect or an answer at most
  const std::string* request = nullptr;  // sent instead of the hello alone, never read back
};

// Non-blocking connections on one epoll loop, driven by commands from the
// benchmark; each connection ends up with one outcome text.
class Swarm {
 public:
  explicit Swarm(const SwarmConfig& c)
      : c_(c), hello_(HelloFrame()), check_(Frame(EchoText("check"))) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  }

  // Opens n more connections, each sending its hello (or its request), and
  // waits until each has its answer or timeout_ms passed since it started.
  void Open(int n, int timeout_ms) {
    std::size_t target = conns_.size() + static_cast<std::size_t>(n);
    conns_.reserve(target);
    for (;;) {
      for (int waiting = Waiting();
           conns_.size() < target && !out_of_descriptors_ && waiting < c_.waiting; ++waiting) {
        conns_.emplace_back();
        Start(conns_.size() - 1);
      }
      if ((conns_.size() >= target || out_of_descriptors_) && Waiting() == 0) return;
      Poll(20);
      Expire(timeout_ms);
    }
  }

  // Goes on sending the requests for ms, reading nothing.
  void Drive(int ms) {
    auto end = Clock::now() + milliseconds(ms);
    while (Clock::now() < end) Poll(20);
  }

  // Reads what came on every connection with a request: past the hello's
  // answer, the first frame tells what the server did with the request.
  void Collect(int ms) {
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& k = conns_[i];
      if (k.fd < 0 || k.state == State::kClosed) continue;
      k.state = State::kCollect;
      k.outcome = "no answer to the request";
      Watch(i, EPOLLIN);
    }
    auto end = Clock::now() + milliseconds(ms);
    while (Clock::now() < end && Waiting() > 0) Poll(20);
  }

  void CloseAll() {
    for (Conn& k : conns_)
      if (k.fd >= 0) {
        ::close(k.fd);
        k.fd = -1;
      }
  }

  Tally Outcomes() const {
    Tally t;
    for (const Conn& k : conns_) {
      ++t[k.outcome];
      if (!k.check.empty()) ++t["echo check: " + k.check];
      if (c_.request) ++t["(request " + k.sending + ")"];
    }
    return t;
  }

 private:
  enum class State { kConnecting, kSending, kHello, kEcho, kServed, kQuiet, kCollect, kClosed };
  struct Conn {
    int fd = -1;
    State state = State::kClosed;
    bool watched = false;
    bool checked = false;
    std::string sending = "not sent";
    std::size_t sent = 0;
    Clock::time_point since;
    std::string in;
    std::string outcome;
    std::string check;
  };

  int Waiting() const {
    int n = 0;
    for (const Conn& k : conns_)
      n += k.state == State::kConnecting || k.state == State::kHello || k.state == State::kEcho ||
           k.state == State::kCollect;
    return n;
  }

  void Watch(std::size_t i, std::uint32_t events) {
    Conn& k = conns_[i];
    epoll_event e{};
    e.events = events;
    e.data.u64 = i;
    if (events == 0) {
      if (k.watched) ::epoll_ctl(ep_, EPOLL_CTL_DEL, k.fd, nullptr);
      k.watched = false;
      return;
    }
    ::epoll_ctl(ep_, k.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, k.fd, &e);
    k.watched = true;
  }

  void End(Conn& k, const std::string& outcome) {
    if (!outcome.empty()) k.outcome = outcome;
    if (k.fd >= 0) ::close(k.fd);  // also leaves the epoll set
    k.fd = -1;
    k.watched = false;
    k.state = State::kClosed;
  }

  void Start(std::size_t i) {
    Conn& k = conns_[i];
    int number = c_.first + static_cast<int>(i) * c_.stride;
    k.checked = c_.check_every > 0 && (number + 1) % c_.check_every == 0;
    k.since = Clock::now();
    k.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (k.fd < 0) {
      out_of_descriptors_ = errno == EMFILE || errno == ENFILE;
      End(k, std::string("bench: socket failed: ") + std::strerror(errno));
      return;
    }
    if (c_.request) {
      // A client that wants the server to keep its answer: the answer
      // cannot go into this side's socket buffer instead.
      int small = 4096;
      ::setsockopt(k.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (c_.sources > 0) {
      int on = 1;  // the port is chosen at connect, per destination
      ::setsockopt(k.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<unsigned>(number % c_.sources));
      if (::bind(k.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        End(k, std::string("bind failed: ") + std::strerror(errno));
        return;
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(c_.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(k.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      End(k, std::string("connect failed: ") + std::strerror(errno));
      return;
    }
    k.state = State::kConnecting;
    Watch(i, EPOLLOUT);
  }

  void Connected(std::size_t i) {
    Conn& k = conns_[i];
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      End(k, std::string("connect failed: ") + std::strerror(error));
      return;
    }
    k.since = Clock::now();
    if (c_.request) {
      k.state = State::kSending;
      k.sending = "sent in part";
      SendMore(i);
      return;
    }
    if (!SendSmall(k, hello_)) return;
    k.state = State::kHello;
    Watch(i, EPOLLIN);
  }

  bool SendSmall(Conn& k, const std::string& frame) {
    ssize_t r = ::send(k.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (r == static_cast<ssize_t>(frame.size())) return true;
    End(k, r < 0 ? std::string("send failed: ") + std::strerror(errno)
                 : "bench: a small send cut short");
    return false;
  }

  void SendMore(std::size_t i) {
    Conn& k = conns_[i];
    const std::string& all = *c_.request;
    while (k.sent < all.size()) {
      ssize_t r = ::send(k.fd, all.data() + k.sent, all.size() - k.sent, MSG_NOSIGNAL);
      if (r > 0) {
        k.sent += static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && errno == EAGAIN) {
        return;
      } else {
        // The server ended the connection; what it said before is read at
        // the end, like on every other connection.
        k.sending = std::string("cut short: ") + std::strerror(errno);
        k.state = State::kQuiet;
        Watch(i, 0);
        return;
      }
    }
    k.sending = "sent whole";
    k.state = State::kQuiet;
    Watch(i, 0);
  }

  void Readable(std::size_t i) {
    Conn& k = conns_[i];
    char buf[64 << 10];
    for (;;) {
      ssize_t r = ::recv(k.fd, buf, sizeof buf, 0);
      if (r == 0) {
        Closed(k, "closed without a message");
        return;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        Closed(k, std::string("closed: ") + std::strerror(errno));
        return;
      }
      k.in.append(buf, static_cast<std::size_t>(r));
      if (static_cast<std::size_t>(r) < sizeof buf) break;
    }
    remote::FrameLimits limits;
    while (k.in.size() >= remote::kFrameHeaderSize && k.state != State::kClosed) {
      remote::FrameHeader head;
      try {
        head =
            remote::ParseFrameHeader(reinterpret_cast<const unsigned char*>(k.in.data()), limits);
      } catch (const std::exception&) {
        End(k, "a malformed frame");
        return;
      }
      if (k.state == State::kCollect && head.payload_size > (64u << 10)) {
        // The answer to the large request is on its way; reading it all
        // would only measure this side.
        k.outcome = "answer arriving (a frame over 64 KiB)";
        k.state = State::kQuiet;
        Watch(i, 0);
        return;
      }
      std::size_t whole = remote::kFrameHeaderSize + head.payload_size;
      if (k.in.size() < whole) return;
      std::string kind;
      try {
        kind = Classify(remote::DecodePayload(
            head, k.in.substr(remote::kFrameHeaderSize, head.payload_size), limits));
      } catch (const std::exception&) {
        kind = "a frame that does not decode";
      }
      k.in.erase(0, whole);
      Message(i, kind);
    }
  }

  void Message(std::size_t i, const std::string& kind) {
    Conn& k = conns_[i];
    bool fatal = kind.rfind("fatal", 0) == 0;
    switch (k.state) {
      case State::kHello:
        if (kind != "hello") {
          End(k, kind);
        } else if (k.checked && SendSmall(k, check_)) {
          k.outcome = "hello answered";
          k.state = State::kEcho;
          k.since = Clock::now();
        } else if (!k.checked) {
          k.outcome = "hello answered";
          k.state = State::kServed;
        }
        break;
      case State::kEcho:
        k.check = kind == "answer" ? "answered" : kind;
        if (fatal)
          End(k, "hello answered, then " + kind);
        else
          k.state = State::kServed;
        break;
      case State::kServed:
        if (fatal) End(k, "hello answered, then " + kind);
        break;
      case State::kCollect:
        if (kind == "hello") break;  // the answer to the hello, sent before the request
        k.outcome = kind;
        k.state = State::kQuiet;
        Watch(i, 0);
        break;
      default:
        break;
    }
  }

  void Closed(Conn& k, const std::string& how) {
    switch (k.state) {
      case State::kHello:
      case State::kConnecting:
        End(k, how);
        break;
      case State::kEcho:
        k.check = how;
        End(k, "hello answered, then " + how);
        break;
      case State::kServed:
        End(k, "hello answered, then " + how);
        break;
      case State::kCollect:
        End(k, how + " (after the hello's answer)");
        break;
      default:
        End(k, "");
    }
  }

  void Poll(int ms) {
    epoll_event events[512];
    int n = ::epoll_wait(ep_, events, 512, ms);
    for (int e = 0; e < n; ++e) {
      std::size_t i = events[e].data.u64;
      Conn& k = conns_[i];
      if (k.fd < 0) continue;
      if (k.state == State::kConnecting)
        Connected(i);
      else if (k.state == State::kSending)
        SendMore(i);
      else
        Readable(i);
    }
  }

  void Expire(int timeout_ms) {
    auto now = Clock::now();
    auto limit = milliseconds(timeout_ms);
    std::string within = Format("within %d s", timeout_ms / 1000);
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& k = conns_[i];
      if (now - k.since < limit) continue;
      if (k.state == State::kConnecting) {
        // Left open, as a client that waits would leave it.
        k.outcome = "connect not completed " + within;
        k.state = State::kQuiet;
        Watch(i, 0);
      } else if (k.state == State::kHello) {
        k.outcome = "no hello answer " + within;
        k.state = State::kQuiet;
        Watch(i, 0);
      } else if (k.state == State::kEcho) {
        k.check = "no answer " + within;
        k.state = State::kServed;
      }
    }
  }

  SwarmConfig c_;
  std::string hello_, check_;
  int ep_ = -1;
  bool out_of_descriptors_ = false;
  std::vector<Conn> conns_;
};

// Holder process: reads commands ("open N MS", "drive MS", "collect MS",
// "close"), one a line, and answers each with the outcome tally, "count<TAB>
// text" lines ended by ".". Ends when the benchmark closes its end.
[[noreturn]] void HolderMain(const SwarmConfig& c, int fd) {
  // Nothing of the benchmark's stays open here: another holder's end of its
  // command socket would keep that holder from seeing its end of input.
  if (fd > 3) ::close_range(3, static_cast<unsigned>(fd) - 1, 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0u, 0);
  Swarm swarm(c);
  FILE* in = ::fdopen(fd, "r");
  char line[256];
  while (in && std::fgets(line, sizeof line, in)) {
    std::istringstream words(line);
    std::string command;
    int a = 0, b = 0;
    words >> command >> a >> b;
    if (command == "open")
      swarm.Open(a, b);
    else if (command == "drive")
      swarm.Drive(a);
    else if (command == "collect")
      swarm.Collect(a);
    else if (command == "close")
      swarm.CloseAll();
    std::string reply;
    for (const auto& [text, n] : swarm.Outcomes()) reply += std::to_string(n) + "\t" + text + "\n";
    reply += ".\n";
    for (std::size_t done = 0; done < reply.size();) {
      ssize_t r = ::write(fd, reply.data() + done, reply.size() - done);
      if (r <= 0) ::_exit(1);
      done += static_cast<std::size_t>(r);
    }
  }
  ::_exit(0);
}

class Holder {
 public:
  // Forks the holder; call while this process runs no other thread.
  explicit Holder(const SwarmConfig& c) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error("socketpair failed");
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      HolderMain(c, pair[1]);
    }
    ::close(pair[1]);
    fd_ = pair[0];
    in_ = ::fdopen(::fcntl(fd_, F_DUPFD_CLOEXEC, 0), "r");
  }
  ~Holder() {
    std::fclose(in_);
    ::close(fd_);  // the holder exits, which closes its connections
    ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void Send(const std::string& command) {
    std::string line = command + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("holder gone");
  }
  Tally Reply() {
    Tally t;
    char line[1024];
    while (std::fgets(line, sizeof line, in_)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      if (s == ".") return t;
      auto tab = s.find('\t');
      if (tab != std::string::npos) t[s.substr(tab + 1)] += std::atol(s.c_str());
    }
    throw std::runtime_error("holder ended without a reply");
  }
  Tally Do(const std::string& command) {
    Send(command);
    return Reply();
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  FILE* in_ = nullptr;
};

// ---- Clients that behave ----

struct Call {
  Clock::time_point start;
  double seconds = 0;
  std::string error;  // empty: answered
};

// A client that sets up its session once (setup) and then makes one call
// after another with a short pause, every call timed. Stop() ends it even in
// the middle of a call that does not come back.
class CallLoop {
 public:
  CallLoop(int port, int call_timeout_ms, std::function<void(brevant::Client&)> setup,
           std::function<void(brevant::Client&)> call, int pause_ms)
      : thread_([=, this] { Run(port, call_timeout_ms, setup, call, pause_ms); }) {}
  ~CallLoop() { Stop(); }
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  // Whether the session is set up, waiting up to `within`; the failure text
  // in `error` otherwise.
  bool WaitReady(Clock::duration within, std::string& error) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, within, [&] { return ready_ || !setup_error_.empty(); });
    error = ready_ ? "" : setup_error_.empty() ? "not ready in time" : setup_error_;
    return ready_;
  }

  void Stop() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      stop_ = true;
      if (!cv_.wait_for(lock, seconds(2), [&] { return ended_; }) && client_)
        client_->Close();  // a call that does not come back
    }
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Why the connection ended before Stop, or empty.
  std::string Lost() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lost_;
  }

 private:
  void Run(int port, int call_timeout_ms, const std::function<void(brevant::Client&)>& setup,
           const std::function<void(brevant::Client&)>& call, int pause_ms) {
    try {
      brevant::ClientOptions o;
      o.port = static_cast<std::uint16_t>(port);
      o.call_timeout_ms = call_timeout_ms;
      auto client = std::make_shared<brevant::Client>(o);
      {
        std::lock_guard<std::mutex> lock(mu_);
        client_ = client;
      }
      if (setup) setup(*client);
      std::unique_lock<std::mutex> lock(mu_);
      ready_ = true;
      cv_.notify_all();
      while (!stop_) {
        lock.unlock();
        Call c;
        c.start = Clock::now();
        bool lost = false;
        try {
          call(*client);
        } catch (const brevant::ConnectionLost& e) {
          c.error = Clean(e.what());
          lost = true;
        } catch (const std::exception& e) {
          c.error = Clean(e.what());
        }
        c.seconds = Seconds(c.start);
        lock.lock();
        if (lost && stop_) c.error = "unanswered when the client stopped";
        calls_.push_back(c);
        if (lost) {
          if (!stop_) lost_ = c.error;
          break;
        }
        cv_.wait_for(lock, milliseconds(pause_ms), [&] { return stop_; });
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu_);
      setup_error_ = Clean(e.what());
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<brevant::Client> client_;  // GUARDED_BY(mu_)
  bool ready_ = false, stop_ = false, ended_ = false;
  std::string setup_error_, lost_;
  std::vector<Call> calls_;
  std::thread thread_;
};

std::unique_ptr<CallLoop> EchoLoop(int port) {
  return std::make_unique<CallLoop>(
      port, 60000, nullptr,
      [](brevant::Client& c) {
        if (c.Call("TServerMethods1.EchoString", {"hello"}) != "hello")
          throw std::runtime_error("EchoString changed its text");
      },
      10);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A new client: connect, hello and an EchoString answer, each within 2 s,
// tried again and again from `since` until one works or `bound` passed.
// Returns the outcome in short; `failure` gets the last failure's text.
std::string ProbeNewClient(int port, Clock::time_point since, seconds bound, std::string& failure) {
  int tries = 0;
  while (Clock::now() - since < bound) {
    ++tries;
    try {
      brevant::ClientOptions o;
      o.port = static_cast<std::uint16_t>(port);
      o.connect_timeout_ms = 2000;
      o.call_timeout_ms = 2000;
      brevant::Client c(o);
      if (c.Call("TServerMethods1.EchoString", {"new"}) == "new")
        return Format("yes, after %.1f s", Seconds(since));
      failure = "a wrong answer";
    } catch (const std::exception& e) {
      failure = Clean(e.what());
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  failure = Format("%d tries, the last: ", tries) + failure;
  return Format("not within %lld s", static_cast<long long>(bound.count()));
}

// ---- The server under watch ----

// Threads, descriptors and the machine's available memory every 200 ms, and
// snapshots at set times after the end of the misbehaviour.
class Sampler {
 public:
  struct Snapshot {
    long threads = -1, fds = -1, rss_kib = -1;
  };
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~Sampler() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  static Snapshot Take(pid_t pid) { return {Threads(pid), Descriptors(pid), RssKiB(pid)}; }

  // Snapshots are taken `after` seconds past `end`.
  void EndAt(Clock::time_point end, std::vector<int> after) {
    std::lock_guard<std::mutex> lock(mu_);
    end_ = end;
    pending_ = std::move(after);
  }
  Snapshot After(int s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return after_.count(s) > 0; });
    return after_[s];
  }
  long peak_threads() const { return peak_threads_; }
  long peak_fds() const { return peak_fds_; }
  bool low_memory() const { return low_memory_; }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      lock.unlock();
      Snapshot now = Take(pid_);
      bool low = MemAvailableKiB() < kMemoryFloorKiB;
      lock.lock();
      if (low) low_memory_ = true;
      // Peaks count until the snapshot 5 s after the end, that one included.
      if (!after_.count(5)) {
        peak_threads_ = std::max(peak_threads_.load(), now.threads);
        peak_fds_ = std::max(peak_fds_.load(), now.fds);
      }
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (Clock::now() >= end_ + seconds(*it)) {
          after_[*it] = now;
          it = pending_.erase(it);
          cv_.notify_all();
        } else {
          ++it;
        }
      }
      cv_.wait_for(lock, milliseconds(200), [&] { return stop_; });
    }
  }

  pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Clock::time_point end_;
  std::vector<int> pending_;
  std::map<int, Snapshot> after_;
  std::atomic<long> peak_threads_{-1}, peak_fds_{-1};
  std::atomic<bool> low_memory_{false};
  std::thread thread_;
};

struct Row {
  std::string name;
  long peak_kib = -1, end_kib = -1;
  long threads_peak = -1, threads_after = -1, fds_peak = -1, fds_after = -1;
  std::string echo = "-";
  std::string new_client = "-";
  std::string attackers = "-";
  std::vector<std::string> notes;
};
std::vector<Row> g_rows;
std::vector<std::string> g_details;  // printed after the table

// The server's log in short: its lines by kind (digits as '#', repeats the
// log held back counted in), the usual ones left out, the most frequent first.
std::string LogSummary(const std::string& folder, std::size_t kinds = 3) {
  std::ifstream in(folder + "/brevant.log");
  Tally tally;
  std::string line, last;
  while (std::getline(in, line)) {
    auto at = line.find("brevant: ");
    std::string text = at == std::string::npos ? line : line.substr(at + 9);
    if (auto more = text.find("(the line before came "); more != std::string::npos) {
      if (!last.empty()) tally[last] += std::atol(text.c_str() + more + 22);
      continue;
    }
    std::string kind;
    for (char c : text)
      if (!std::isdigit(static_cast<unsigned char>(c)))
        kind += c;
      else if (kind.empty() || kind.back() != '#')
        kind += '#';
    bool usual = kind.find(" opened from ") != std::string::npos ||
                 kind.find("connection closed by peer") != std::string::npos ||
                 kind.find("listening on ") != std::string::npos ||
                 kind.find("exit requested") != std::string::npos || kind.rfind("Brevant ", 0) == 0;
    last = usual ? "" : Clean(kind, 100);
    if (!usual) ++tally[last];
  }
  std::vector<std::pair<long, std::string>> order;
  for (const auto& [text, n] : tally) order.emplace_back(n, text);
  std::sort(order.rbegin(), order.rend());
  std::string out;
  for (std::size_t i = 0; i < order.size() && i < kinds; ++i) {
    if (!out.empty()) out += "; ";
    out += std::to_string(order[i].first) + "x \"" + order[i].second + "\"";
  }
  return out.empty() ? "nothing unusual" : out;
}

// One case: a fresh server, the well-behaved client, the sampler.
class Stage {
 public:
  Stage(const std::string& name, BrevantOptions options) {
    row_.name = name;
    options.program = g.program;
    options.parent = g.folder;
    options.keep_log = true;
    b_ = StartBrevantWith(options);
  }
  ~Stage() {
    // Only on a failure path; Finish() stops the server otherwise.
    if (b_.pid > 0) Stop();
  }

  int port() const { return b_.port; }
  pid_t pid() const { return b_.pid; }
  const std::string& folder() const { return b_.folder; }
  Row& row() { return row_; }
  bool low_memory() const { return sampler_ && sampler_->low_memory(); }

  // The well-behaved client connects, then the peak is reset and watching
  // starts. Holders must exist by now: forking waits for no thread.
  void Begin() {
    echo_ = EchoLoop(b_.port);
    std::string error;
    if (!echo_->WaitReady(seconds(10), error))
      throw std::runtime_error("the well-behaved client: " + error);
    std::this_thread::sleep_for(milliseconds(300));
    idle_kib_ = RssKiB(b_.pid);
    if (!ResetPeak(b_.pid))
      row_.notes.push_back("the peak could not be reset; it includes the start");
    sampler_ = std::make_unique<Sampler>(b_.pid);
    start_ = Clock::now();
  }

  // The misbehaving clients are gone: a new client is tried for up to
  // `bound`, and snapshots are taken 5 s (and `more` s) later.
  Sampler::Snapshot End(seconds bound, std::vector<int> more = {}) {
    end_ = Clock::now();
    more.push_back(5);
    sampler_->EndAt(end_, more);
    std::string failure;
    row_.new_client = ProbeNewClient(b_.port, end_, bound, failure);
    if (row_.new_client.rfind("yes", 0) != 0) row_.notes.push_back("new client: " + failure);
    Sampler::Snapshot after = sampler_->After(5);
    row_.threads_after = after.threads;
    row_.fds_after = after.fds;
    row_.end_kib = after.rss_kib;
    long peak = PeakRssKiB(b_.pid);
    row_.peak_kib = peak < 0 || idle_kib_ < 0 ? -1 : peak - idle_kib_;
    return after;
  }
  Sampler::Snapshot After(int s) { return sampler_->After(s); }
  Clock::time_point start() const { return start_; }
  Clock::time_point end() const { return end_; }

  void Finish() {
    echo_->Stop();
    std::vector<double> ms;
    for (const Call& c : echo_->Calls())
      if (c.start >= start_ && c.start <= end_) {
        ms.push_back(c.seconds * 1e3);
        if (!c.error.empty())
          row_.notes.push_back("well-behaved client: " + c.error +
                               Format(" after %.1f s", c.seconds));
      }
    row_.echo = ms.empty() ? "no calls"
                           : Format("%.1f/%.1f (%zu)", Percentile(ms, 0.5), Percentile(ms, 0.99),
                                    ms.size());
    if (!echo_->Lost().empty()) row_.notes.push_back("well-behaved client lost: " + echo_->Lost());
    row_.threads_peak = sampler_->peak_threads();
    row_.fds_peak = sampler_->peak_fds();
    if (low_memory()) row_.notes.push_back("MemAvailable fell under 2 GiB");
    sampler_.reset();
    Stop();
    g_rows.push_back(row_);
  }

 private:
  void Stop() {
    int status = 0;
    if (::waitpid(b_.pid, &status, WNOHANG) == b_.pid) {
      row_.notes.push_back(
          WIFSIGNALED(status) ? Format("the server died of signal %d", WTERMSIG(status))
                              : Format("the server exited with %d by itself", WEXITSTATUS(status)));
    } else {
      ::kill(b_.pid, SIGTERM);
      auto t = Clock::now();
      while (::waitpid(b_.pid, &status, WNOHANG) == 0) {
        if (Clock::now() - t > seconds(20)) {
          row_.notes.push_back("the server did not exit within 20 s of SIGTERM; killed");
          ::kill(b_.pid, SIGKILL);
          ::waitpid(b_.pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
    b_.pid = -1;
    std::error_code ignored;
    fs::remove_all(b_.folder, ignored);
  }

  Brevant b_;
  Row row_;
  long idle_kib_ = -1;
  std::unique_ptr<CallLoop> echo_;
  std::unique_ptr<Sampler> sampler_;
  Clock::time_point start_, end_;
};

BrevantOptions Options(rlim_t max_files, std::string more_ini = "") {
  BrevantOptions o;
  o.max_files = max_files;
  o.more_ini = std::move(more_ini);
  return o;
}

// ---- The cases ----

void DescriptorLimit() {
  // No connection cap may come first: the descriptor limit is what is tried.
  Stage s("1 descriptors",
          Options(1100, "MaxConnections=1000000\nMaxConnectionsPerAddress=1000000\n"));
  SwarmConfig c;
  c.port = s.port();
  Holder h(c);
  s.Begin();
  Tally t = h.Do("open 1200 5000");
  h.Do("close");
  s.End(seconds(60), {30});
  Sampler::Snapshot later = s.After(30);
  s.row().attackers = Describe(t);
  s.row().notes.push_back(Format("descriptors 30 s after: %s", Count(later.fds).c_str()));
  s.row().notes.push_back("server log: " + LogSummary(s.folder()));
  s.Finish();
}

void UnreadReplies() {
  constexpr std::size_t kLetters = 8000000;
  Stage s("2 unread replies", Options(g.max_files));
  std::string request;
  {
    std::mt19937 random(5);
    std::string letters(kLetters, 'a');
    for (char& ch : letters) ch = static_cast<char>('a' + random() % 26);
    request = HelloFrame() + Frame(EchoText(letters), true);
  }
  SwarmConfig c;
  c.port = s.port();
  c.request = &request;
  c.waiting = 100;
  Holder h(c);
  request = std::string();  // the holder has its copy
  s.Begin();
  h.Do("open 100 10000");
  while (Clock::now() - s.start() < seconds(20) && !s.low_memory()) h.Do("drive 1000");
  if (s.low_memory()) s.row().notes.push_back("held less than 20 s: MemAvailable fell under 2 GiB");
  Tally t = h.Do("collect 3000");
  h.Do("close");
  s.End(seconds(30));
  s.row().attackers = Describe(t, 5);
  s.row().notes.push_back("server log: " + LogSummary(s.folder()));
  s.Finish();
}

void Flood(int sources) {
  Stage s(sources == 0 ? "3 flood, 1 address" : Format("3b flood, %d addresses", sources),
          Options(g.max_files));
  SwarmConfig c;
  c.port = s.port();
  c.sources = sources;
  Holder h(c);
  s.Begin();
  auto t0 = Clock::now();
  Tally t = h.Do("open 10000 10000");
  double took = Seconds(t0);
  std::this_thread::sleep_for(seconds(3));
  h.Do("close");
  s.End(seconds(30));
  s.row().attackers = Describe(t);
  s.row().notes.push_back(
      Format("all 10,000 connections had their outcome %.1f s after the first", took));
  s.Finish();
}

void MostConnections() {
  constexpr int kHolders = 2, kStep = 1000, kBound = 30000, kSources = 8;
  constexpr auto kTime = seconds(120);
  Stage s("4 most connections",
          Options(g.max_files, "MaxConnections=1000000\nMaxConnectionsPerAddress=1000000\n"));
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < kHolders; ++i) {
    SwarmConfig c;
    c.port = s.port();
    c.sources = kSources;
    c.first = i;
    c.stride = kHolders;
    c.check_every = 1000;
    c.waiting = 1000 / kHolders;
    holders.push_back(std::make_unique<Holder>(c));
  }
  s.Begin();
  long pid_max = ReadNumber("/proc/sys/kernel/pid_max");
  int opened = 0;
  long served = 0;
  Sampler::Snapshot at_most;
  std::string stop, failure;
  Tally t;
  for (;;) {
    if (opened >= kBound) {
      stop = Format("the bound of %d connections", kBound);
    } else if (Clock::now() - s.start() > kTime) {
      stop = "the bound of 120 s";
    } else if (s.low_memory() || MemAvailableKiB() < kMemoryFloorKiB) {
      stop = "MemAvailable under 2 GiB";
    } else if (SystemThreads() + kStep + kPidReserve > pid_max) {
      stop = Format("fewer than %ld free process ids would be left (pid_max %ld)", kPidReserve,
                    pid_max);
    }
    if (!stop.empty()) break;
    for (auto& h : holders) h->Send(Format("open %d 10000", kStep / kHolders));
    t.clear();
    for (auto& h : holders)
      for (const auto& [text, n] : h->Reply()) t[text] += n;
    opened += kStep;
    long answered = t.count("hello answered") ? t["hello answered"] : 0;
    if (answered > served) {
      served = answered;
      at_most = Sampler::Take(s.pid());
    }
    Tally failures;
    for (const auto& [text, n] : t)
      if (text != "hello answered" && text != "echo check: answered") failures[text] = n;
    if (!failures.empty()) {
      failure = Describe(failures, 3);
      break;
    }
  }
  for (auto& h : holders) h->Send("close");
  for (auto& h : holders) h->Reply();
  s.End(seconds(30));
  s.row().attackers = Describe(t, 3);
  s.row().notes.push_back(Format(
      "largest number served at once: %ld (server: %s threads, %s descriptors, RSS %s MiB there)",
      served, Count(at_most.threads).c_str(), Count(at_most.fds).c_str(),
      Mib(at_most.rss_kib).c_str()));
  s.row().notes.push_back(failure.empty() ? "stopped at " + stop + ", without a failure"
                                          : "first failure: " + failure);
  s.row().notes.push_back("server log: " + LogSummary(s.folder()));
  s.Finish();
}

// The term databases' Firebird server, private to this run.
class Firebird {
 public:
  Firebird() : root_(g.folder + "/fb"), port_(FreePort()) {}
  ~Firebird() {
    Script("stop");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool Script(const char* what) {
    std::string command =
        "VELKARO_FB_ROOT='" + root_ + "' VELKARO_FB_PORT=" + std::to_string(port_) +
        " bash '" VELKARO_SOURCE_DIR "/scripts/firebird-server.sh' " + what + " >/dev/null";
    return std::system(command.c_str()) == 0;
  }
  // Its process, only when it is the one this run started (adopted by this
  // run's parent process): never a Firebird server of anyone else.
  pid_t Pid() const {
    pid_t pid = static_cast<pid_t>(ReadNumber((root_ + "/firebird.pid").c_str()));
    if (pid <= 0 || Comm(pid) != "firebird" || ParentOf(pid) != ::getppid()) return -1;
    return pid;
  }
  std::string Password() const {
    std::ifstream in(root_ + "/password");
    std::string p;
    std::getline(in, p);
    return p;
  }
  const std::string& root() const { return root_; }
  int port() const { return port_; }

 private:
  std::string root_;
  int port_;
};

void SilentDatabase() {
  constexpr int kSessions = 20;
  constexpr auto kStopped = seconds(15);
  if (!fs::exists("/usr/sbin/firebird")) {
    g_details.push_back(
        "5 silent database: skipped, no Firebird server here (bash scripts/install-deps.sh "
        "--with-server)");
    return;
  }
  Firebird fb;
  if (!fb.Script("start")) {
    g_details.push_back("5 silent database: skipped, the private Firebird server did not start");
    return;
  }
  std::string make =
      std::string("'" BREVANT_TERMDB "' --term 142 --folder '") + fb.root() + "/data' >/dev/null";
  if (std::system(make.c_str()) != 0) {
    g_details.push_back("5 silent database: skipped, brevant-termdb failed");
    return;
  }
  Stage s("5 silent database",
          Options(g.max_files, "[DBCon]\nRemoteServer=127.0.0.1/" + std::to_string(fb.port()) +
                                   "\nPassword=" + fb.Password() + "\nCallTimeout=5\n"));
  s.Begin();
  auto set_db = [](brevant::Client& c) { c.Call("TServerMethods1.SetDB", {"DBCon", kTerm}); };
  auto server_time = [](brevant::Client& c) { c.Call("TServerMethods1.GetServerTime"); };
  std::vector<std::unique_ptr<CallLoop>> sessions;
  for (int i = 0; i < kSessions; ++i)
    sessions.push_back(std::make_unique<CallLoop>(s.port(), 40000, set_db, server_time, 20));
  std::vector<std::string> setup(kSessions);
  for (int i = 0; i < kSessions; ++i) sessions[i]->WaitReady(seconds(30), setup[i]);
  std::this_thread::sleep_for(seconds(3));

  pid_t pid = fb.Pid();
  if (pid < 0) throw std::runtime_error("the private Firebird server's process is not this run's");
  auto stopped = Clock::now();
  ::kill(pid, SIGSTOP);
  // A new session's SetDB while the database server is silent.
  std::string newcomer = "-";
  std::thread late([&] {
    std::this_thread::sleep_for(seconds(2));
    auto t = Clock::now();
    try {
      brevant::ClientOptions o;
      o.port = static_cast<std::uint16_t>(s.port());
      o.call_timeout_ms = 25000;
      brevant::Client c(o);
      c.Call("TServerMethods1.SetDB", {"DBCon", kTerm});
      newcomer = Format("answered after %.1f s: opened", Seconds(t));
    } catch (const brevant::RemoteError& e) {
      newcomer =
          Format("answered after %.1f s: error \"%s\"", Seconds(t), Clean(e.what(), 100).c_str());
    } catch (const std::exception& e) {
      newcomer = Format("no answer within %.1f s (%s)", Seconds(t), Clean(e.what(), 60).c_str());
    }
  });
  std::this_thread::sleep_until(stopped + kStopped);
  ::kill(pid, SIGCONT);
  auto resumed = Clock::now();
  s.End(seconds(30));
  late.join();
  std::this_thread::sleep_until(resumed + seconds(5));
  auto restart_begin = Clock::now();
  fb.Script("stop");
  bool restarted = fb.Script("start");
  auto restarted_at = Clock::now();
  std::this_thread::sleep_for(seconds(10));
  for (auto& loop : sessions) loop->Stop();

  // One line per session; error texts once each, in a legend.
  std::vector<std::string> legend;
  auto label = [&](const std::string& text) {
    auto it = std::find(legend.begin(), legend.end(), text);
    if (it == legend.end()) it = legend.insert(legend.end(), text);
    return "E" + std::to_string(it - legend.begin() + 1);
  };
  auto labels = [&](const std::map<std::string, int>& errors) {
    std::string out;
    for (const auto& [text, n] : errors) {
      if (!out.empty()) out += ' ';
      out += std::to_string(n) + "x" + label(text);
    }
    return out;
  };
  g_details.push_back(Format(
      "5 silent database, per session: the longest call from the stop to the restart, calls\n"
      "  answered with an error then, and after Firebird's restart (%.1f s for stop and start%s)\n"
      "  whether GetServerTime works again without a new SetDB",
      std::chrono::duration<double>(restarted_at - restart_begin).count(),
      restarted ? "" : ", start FAILED"));
  g_details.push_back(Format("  %-8s %9s %6s  %-22s %s", "session", "longest", "calls", "errors",
                             "after the restart"));
  for (int i = 0; i < kSessions; ++i) {
    std::vector<Call> calls = sessions[i]->Calls();
    if (!setup[i].empty()) {
      g_details.push_back(Format("  %-8d SetDB failed: %s", i + 1, setup[i].c_str()));
      continue;
    }
    double longest = 0;
    int during = 0;
    std::map<std::string, int> errors, after_errors;
    std::string after = "no call ended after the restart";
    for (const Call& c : calls) {
      auto finished = c.start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(c.seconds));
      if (finished >= stopped && c.start < restart_begin) {
        longest = std::max(longest, c.seconds);
        ++during;
        if (!c.error.empty()) ++errors[c.error];
      }
      if (c.start >= restarted_at) {
        if (c.error.empty() && after.rfind("yes", 0) != 0) {
          after = Format("yes, %.1f s after",
                         std::chrono::duration<double>(finished - restarted_at).count()) +
                  (after_errors.empty() ? "" : " (" + labels(after_errors) + " before)");
        } else if (!c.error.empty() && after.rfind("yes", 0) != 0) {
          ++after_errors[c.error];
          after = "no: " + labels(after_errors);
        }
      }
    }
    std::string lost = sessions[i]->Lost();
    if (!lost.empty()) after += "; connection lost: " + label(lost);
    g_details.push_back(Format("  %-8d %7.1f s %6d  %-22s %s", i + 1, longest, during,
                               errors.empty() ? "0" : labels(errors).c_str(), after.c_str()));
  }
  g_details.push_back("  a new session's SetDB 2 s into the stop: " + newcomer);
  for (std::size_t i = 0; i < legend.size(); ++i)
    g_details.push_back(Format("  E%zu: %s", i + 1, legend[i].c_str()));
  s.row().attackers = "Firebird stopped 15 s, then restarted (per session below)";
  s.Finish();
}

// ---- Output ----

struct Case {
  const char* key;
  const char* explanation;
  std::function<void()> run;
};

std::vector<Case> Cases() {
  return {
      {"fd",
       "1 descriptors: server RLIMIT_NOFILE 1100, MaxConnections and MaxConnectionsPerAddress\n"
       "  1000000; 1,200 connections send their hello (5 s to answer each), then all close; a new\n"
       "  client is tried for up to 60 s",
       DescriptorLimit},
      {"unread",
       "2 unread replies: 100 connections with a 4 KiB receive buffer each send an EchoString of\n"
       "  8,000,000 random letters and read nothing for 20 s; then each reads for up to 3 s what\n"
       "  came after its hello's answer, and all close",
       UnreadReplies},
      {"flood",
       "3 flood: 10,000 connections with a hello from 127.0.0.1 (at most 1,000 waiting for their\n"
       "  answer at once, 10 s each), held 3 s, closed; 3b: the same from 40 addresses\n"
       "  (127.0.0.2-41, 250 each)",
       [] {
         Flood(0);
         Flood(40);
       }},
      {"most",
       "4 most connections: MaxConnections and MaxConnectionsPerAddress 1000000; steps of 1,000\n"
       "  connections with a hello (10 s to answer) from 8 addresses, an EchoString on every\n"
       "  1,000th, until the first failure, 30,000 connections, 120 s, MemAvailable < 2 GiB or\n"
       "  fewer than 4,096 free process ids",
       MostConnections},
      {"silentdb",
       "5 silent database: term database on a private Firebird server, [DBCon] CallTimeout=5;\n"
       "  20 sessions SetDB, then GetServerTime every 20 ms; Firebird gets SIGSTOP for 15 s, then\n"
       "  SIGCONT; 5 s later it is stopped and started again and the sessions go on 10 s",
       SilentDatabase},
  };
}

void PrintTable() {
  std::printf("\n%-22s %8s %7s %12s %12s %17s %-18s %s\n", "case", "peak MiB", "RSS MiB", "threads",
              "descriptors", "echo p50/p99 ms", "new client", "misbehaving clients got");
  for (const Row& r : g_rows) {
    std::string peak = r.peak_kib < 0 ? "-" : "+" + Mib(r.peak_kib);
    std::printf("%-22s %8s %7s %12s %12s %17s %-18s %s\n", r.name.c_str(), peak.c_str(),
                Mib(r.end_kib).c_str(),
                (Count(r.threads_peak) + " / " + Count(r.threads_after)).c_str(),
                (Count(r.fds_peak) + " / " + Count(r.fds_after)).c_str(), r.echo.c_str(),
                r.new_client.c_str(), r.attackers.c_str());
  }
  std::printf(
      "\n  peak MiB: VmHWM above VmRSS once the well-behaved client was connected; RSS MiB, and "
      "the\n"
      "  second figure of threads and descriptors: 5 s after the misbehaving clients closed (the\n"
      "  first: the highest seen until then). echo: the well-behaved client's EchoString round\n"
      "  trips during the case (calls). new client: connect, hello and EchoString, each within 2 "
      "s,\n"
      "  tried from the end of the case.\n");
  for (const Row& r : g_rows)
    for (const std::string& n : r.notes) std::printf("  %s: %s\n", r.name.c_str(), n.c_str());
  for (const std::string& d : g_details) std::printf("%s\n", d.c_str());
}

int RunCases() {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  g.max_files = files.rlim_max;

  std::string program = g.program.empty() ? std::string("the built one") : g.program;
  std::printf("%u CPUs, %.0f%% busy with other work in the second before the start\n",
              std::thread::hardware_concurrency(), BusyPercent());
  std::printf(
      "MemAvailable %.1f GiB, RLIMIT_NOFILE hard %lu, pid_max %ld, %ld threads running on the "
      "machine\n",
      MemAvailableKiB() / 1048576.0, static_cast<unsigned long>(g.max_files),
      ReadNumber("/proc/sys/kernel/pid_max"), SystemThreads());
  std::printf("brevant: %s\n", program.c_str());
  std::printf(
      "A fresh server per case (RLIMIT_NOFILE %lu unless said), its log kept; a well-behaved "
      "client\n"
      "connects first and calls EchoString every 10 ms throughout.\n\n",
      static_cast<unsigned long>(g.max_files));
  auto cases = Cases();
  for (const Case& c : cases)
    if (g.only.empty() || g.only.count(c.key)) std::printf("%s\n", c.explanation);
  std::fflush(stdout);
  for (const Case& c : cases) {
    if (!g.only.empty() && !g.only.count(c.key)) continue;
    auto t = Clock::now();
    std::fprintf(stderr, "attack_bench: %s ...\n", c.key);
    try {
      c.run();
    } catch (const std::exception& e) {
      g_details.push_back(std::string(c.key) + ": stopped by an error: " + e.what());
    }
    std::fprintf(stderr, "attack_bench: %s took %.0f s\n", c.key, Seconds(t));
  }
  PrintTable();
  return 0;
}

// ---- The parent: cleans up whatever the cases leave ----

volatile sig_atomic_t g_worker = 0;

void Forward(int) {
  if (g_worker > 0) ::kill(g_worker, SIGTERM);
}

std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator("/proc", ignored)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::atoi(name.c_str());
    if (ParentOf(pid) == self) out.push_back(pid);
  }
  return out;
}

void CleanUp() {
  std::vector<pid_t> left = Children();
  for (pid_t pid : left) {
    ::kill(pid, SIGCONT);  // a stopped process would not see SIGTERM
    ::kill(pid, SIGTERM);
  }
  auto t = Clock::now();
  while (!Children().empty() && Clock::now() - t < seconds(10)) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  for (pid_t pid : Children()) ::kill(pid, SIGKILL);
  while (::waitpid(-1, nullptr, WNOHANG) > 0 || !Children().empty())
    std::this_thread::sleep_for(milliseconds(50));
  if (!left.empty())
    std::fprintf(stderr, "attack_bench: stopped %zu processes left behind\n", left.size());
  std::error_code ignored;
  fs::remove_all(g.folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> keys;
  for (const Case& c : Cases()) keys.insert(c.key);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--brevant" && i + 1 < argc) {
      g.program = fs::absolute(argv[++i]).string();
      if (::access(g.program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "attack_bench: %s is not an executable program\n", g.program.c_str());
        return 2;
      }
    } else if (keys.count(arg)) {
      g.only.insert(arg);
    } else {
      std::fprintf(stderr, "usage: %s [--brevant PATH] [fd] [unread] [flood] [most] [silentdb]\n",
                   argv[0]);
      return 2;
    }
  }
  char folder[] = "/tmp/brevant-attack-XXXXXX";
  if (!::mkdtemp(folder)) {
    std::perror("attack_bench: mkdtemp");
    return 1;
  }
  g.folder = folder;
  // Processes the cases leave behind become children of this one.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::fflush(nullptr);
  pid_t worker = ::fork();
  if (worker == 0) std::exit(RunCases());
  g_worker = worker;
  struct sigaction forward {};
  forward.sa_handler = Forward;
  ::sigaction(SIGINT, &forward, nullptr);
  ::sigaction(SIGTERM, &forward, nullptr);
  int status = 0, code = 1;
  for (;;) {
    pid_t p = ::waitpid(-1, &status, 0);
    if (p < 0 && errno == EINTR) continue;
    if (p == worker) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      if (WIFSIGNALED(status))
        std::fprintf(stderr, "attack_bench: the cases ended by signal %d\n", WTERMSIG(status));
      break;
    }
    if (p < 0) break;  // adopted processes are reaped here as they end
  }
  CleanUp();
  return code;
}
