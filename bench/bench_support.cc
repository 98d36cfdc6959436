// Timing, machine state and the brevant program for the benchmarks.
#include "bench/bench_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "remote/socket_io.h"

namespace bench {

namespace fs = std::filesystem;

// Measures elapsed time on the steady clock, so changes to the wall clock during a run cannot skew
// the figures.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Takes the vector by value, so sorting leaves the caller's copy alone. For an even count it
// returns the upper of the two middle values ({1,2,3,4} gives 3), and an empty vector gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double BusyPercent() {
  auto sample = [] {
    std::ifstream in("/proc/stat");
    std::string cpu;
    // Reads the aggregate "cpu" line's first eight counters; the pair holds the total and the idle
    // plus iowait ticks.
    unsigned long long v[8] = {};
    in >> cpu;
    for (auto& x : v) in >> x;
    unsigned long long total = 0;
    for (auto x : v) total += x;
    return std::pair<unsigned long long, unsigned long long>(total, v[3] + v[4]);  // idle, iowait
  };
  auto [total0, idle0] = sample();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto [total1, idle1] = sample();
  // No ticks between the samples would make the division below divide by zero.
  if (total1 == total0) return 0;
  // For example, if total rose by 400 ticks and idle plus iowait by 300, the result is 100 × (1 −
  // 300/400) = 25%.
  return 100.0 * (1.0 - static_cast<double>(idle1 - idle0) / static_cast<double>(total1 - total0));
}

int FreePort() {
  // Port 0 lets the kernel choose a free port, which is read back before returning.
  remote::Socket s = remote::Listen("127.0.0.1", 0);
  return remote::LocalPort(s);
}

Brevant StartBrevant(const std::string& more_ini) {
  BrevantOptions options;
  options.more_ini = more_ini;
  return StartBrevantWith(options);
}

Brevant StartBrevantWith(const BrevantOptions& options) {
  Brevant b;
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own mutable buffer is
  // passed.
  std::string tmpl = options.parent + "/brevant-bench-XXXXXX";
  b.folder = ::mkdtemp(tmpl.data());
  fs::copy_file(options.program.empty() ? BREVANT_PROGRAM : options.program, b.folder + "/brevant");
  b.port = FreePort();
  std::ofstream(b.folder + "/brevant.ini") << "[客户端]\nPort=" << b.port << "\n"
                                           << options.more_ini;
  fs::permissions(b.folder + "/brevant.ini", fs::perms::owner_read | fs::perms::owner_write);
  std::string log = options.keep_log ? b.folder + "/brevant.log" : "/dev/null";
  b.pid = ::fork();
  if (b.pid == 0) {
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log_fd, 2);  // a log line per session would drown the results
    if (options.max_files > 0) {
      rlimit files{options.max_files, options.max_files};
      // Exit code 126 marks a refused limit and 127 a failed exec; either way no server listens,
      // so the parent's connect loop ends the benchmark.
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
    }
    std::string program = b.folder + "/brevant";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Makes up to 500 attempts, each a connect with a 1000 ms timeout followed by a 10 ms pause; the
  // first connection that succeeds only proves the server is up and is then dropped.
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

int StopBrevant(Brevant& b) {
  ::kill(b.pid, SIGTERM);
  int status = 0;
  ::waitpid(b.pid, &status, 0);
  // The folder is removed only after waitpid, so the server has stopped writing into it.
  fs::remove_all(b.folder);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

bool ResetPeak(pid_t pid) {
  {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    if (!out.flush()) return false;
  }
  // The reset counts as done when the new peak is within 256 KiB of current RSS, which leaves room
  // for growth between the two reads.
  return PeakRssKiB(pid) <= RssKiB(pid) + 256;
}

}  // namespace bench
