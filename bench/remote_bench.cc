// Remote-call round trips of the real brevant program against a plain TCP
// ping-pong of the same payload, measured in one run; then many concurrent
// sessions doing echo calls.
//
//   bench/run.sh remote      (or build-bench/bin/remote_bench [sessions] [calls])
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/brevant_client.h"
#include "remote/socket_io.h"

namespace {

using Clock = std::chrono::steady_clock;

int FreePort() {
  remote::Socket s = remote::Listen("127.0.0.1", 0);
  return remote::LocalPort(s);
}

// A plain TCP echo in a child process: 4-byte length, payload, echoed back.
pid_t StartRawEcho(int port) {
  remote::Socket listener = remote::Listen("127.0.0.1", static_cast<std::uint16_t>(port));
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (;;) {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      remote::Socket s(fd);
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, 1 /*TCP_NODELAY*/, &on, sizeof on);
      std::string buf;
      try {
        for (;;) {
          unsigned char head[4];
          s.ReadExact(head, 4, -1, 30000);
          std::uint32_t n = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
          buf.resize(n);
          s.ReadExact(buf.data(), n, 30000, 30000);
          s.WriteAll(head, 4, 30000);
          s.WriteAll(buf.data(), n, 30000);
        }
      } catch (...) {
      }
    }).detach();
  }
}

double RawRoundTrips(int port, const std::string& payload, int count) {
  remote::Socket s = remote::Connect("127.0.0.1", static_cast<std::uint16_t>(port));
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                           static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  std::string message(reinterpret_cast<char*>(head), 4);
  message += payload;
  std::string back(payload.size(), '\0');
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    s.WriteAll(message.data(), message.size(), 30000);
    unsigned char h[4];
    s.ReadExact(h, 4, 30000, 30000);
    s.ReadExact(back.data(), back.size(), 30000, 30000);
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double EchoRoundTrips(int port, const std::string& payload, int count) {
  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(port);
  brevant::Client c(o);
  nlohmann::json params = nlohmann::json::array({payload});
  auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (c.Call("TServerMethods1.EchoString", params).get_ref<const std::string&>().size() !=
        payload.size())
      std::abort();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Brevant {
  std::string folder;
  pid_t pid = -1;
  int port = 0;
};

Brevant StartBrevant() {
  Brevant b;
  char tmpl[] = "/tmp/brevant-bench-XXXXXX";
  b.folder = ::mkdtemp(tmpl);
  std::filesystem::copy_file(BREVANT_PROGRAM, b.folder + "/brevant");
  b.port = FreePort();
  std::ofstream(b.folder + "/brevant.ini") << "[客户端]\nPort=" << b.port << "\n";
  b.pid = ::fork();
  if (b.pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    std::string program = b.folder + "/brevant";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    try {
      remote::Connect("127.0.0.1", static_cast<std::uint16_t>(b.port), 1000);
      return b;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::fprintf(stderr, "brevant did not start\n");
  std::exit(1);
}

long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void ConcurrentSessions(const Brevant& b, int sessions, int calls) {
  std::vector<double> latencies_us(static_cast<std::size_t>(sessions) * calls, -1);
  std::atomic<int> errors{0}, ready{0};
  std::atomic<bool> go{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  long rss_before = PeakRssKiB(b.pid);
  auto start = Clock::now();
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      try {
        brevant::ClientOptions o;
        o.port = static_cast<std::uint16_t>(b.port);
        brevant::Client c(o);
        {
          std::unique_lock<std::mutex> lock(mu);
          ++ready;
          cv.notify_all();
          cv.wait(lock, [&] { return go.load(); });
        }
        for (int i = 0; i < calls; ++i) {
          auto t0 = Clock::now();
          if (c.Call("TServerMethods1.EchoString", {"ping " + std::to_string(i)}) !=
              "ping " + std::to_string(i))
            ++errors;
          latencies_us[static_cast<std::size_t>(s) * calls + i] =
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mu);
        ++errors;
        ++ready;
        cv.notify_all();
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready.load() >= sessions; });
    go = true;
  }
  cv.notify_all();
  auto connected = Clock::now();
  for (auto& t : threads) t.join();
  double total_s = std::chrono::duration<double>(Clock::now() - connected).count();
  std::vector<double> done;
  for (double v : latencies_us)
    if (v >= 0) done.push_back(v);
  std::sort(done.begin(), done.end());
  auto pct = [&](double p) {
    return done.empty()
               ? 0.0
               : done[std::min(done.size() - 1, static_cast<std::size_t>(p * done.size()))];
  };
  std::printf("\n%d concurrent sessions x %d EchoString calls\n", sessions, calls);
  std::printf("  connect all: %.0f ms; calls: %zu in %.2f s (%.0f/s)\n",
              std::chrono::duration<double, std::milli>(connected - start).count(), done.size(),
              total_s, done.size() / total_s);
  std::printf("  latency p50 %.0f us, p99 %.0f us, max %.0f us\n", pct(0.50), pct(0.99),
              done.empty() ? 0.0 : done.back());
  std::printf("  server peak RSS %ld KiB (%ld KiB before the sessions)\n", PeakRssKiB(b.pid),
              rss_before);
  std::printf("  errors: %d\n", errors.load());
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
  int calls = argc > 2 ? std::atoi(argv[2]) : 50;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::signal(SIGPIPE, SIG_IGN);

  int raw_port = FreePort();
  pid_t raw = StartRawEcho(raw_port);
  Brevant b = StartBrevant();

  std::printf("EchoString round trips on one connection vs plain TCP ping-pong (same payload)\n");
  std::printf("%10s %14s %14s %8s\n", "payload", "raw TCP/s", "EchoString/s", "ratio");
  for (std::size_t size : {16u, 900u, 1024u, 16384u}) {
    std::string payload(size, 'x');
    for (std::size_t i = 0; i < size; i += 5) payload[i] = static_cast<char>('a' + i % 26);
    int count = size > 4096 ? 5000 : 20000;
    RawRoundTrips(raw_port, payload, 1000);  // warm up
    EchoRoundTrips(b.port, payload, 1000);
    double raw_rate = RawRoundTrips(raw_port, payload, count);
    double echo_rate = EchoRoundTrips(b.port, payload, count);
    std::printf("%10zu %14.0f %14.0f %7.2fx\n", size, raw_rate, echo_rate, raw_rate / echo_rate);
  }
  ConcurrentSessions(b, sessions, calls);

  ::kill(b.pid, SIGTERM);
  int status = 0;
  ::waitpid(b.pid, &status, 0);
  std::printf("  brevant exit code after SIGTERM: %d\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  ::kill(raw, SIGKILL);
  ::waitpid(raw, nullptr, 0);
  std::filesystem::remove_all(b.folder);
  return 0;
}
