// Database event broadcast of the real brevant program (embedded term database, as the
// README's server runs): the time from the commit of a posting to its push arriving at the
// client, with 1 and with 100 listening sessions, next to a direct Firebird event listener
// (the database layer's EventListener, as sessions use it) with as many attachments in
// another process, measured in the same run on the same database.
//
// One posting at a time: an announcement inserted and committed by this process through its
// own attachment; the next posting waits until every listener has heard the last, then a
// pause of 2 ms. Times are CLOCK_MONOTONIC, which all processes share. Latency is measured
// from the moment commit() returns; figures are the median and p99 over every delivery, and
// over the last delivery of each posting (when all listeners have heard it).
//
//   bash bench/run.sh event
//   build-bench/bin/event_bench [--postings N] [--sessions N,...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/brevant_client.h"
#include "db/connection.h"
#include "db/engine.h"
#include "db/events.h"
#include "db/statement.h"

namespace {

using namespace bench;

constexpr const char* kTerm = "2014-2015学年第2学期";
const std::vector<std::string> kDatabaseParams{"user_name=sysdba", "password=lindqorth",
                                               "lc_ctype=UTF8"};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "event_bench: %s\n", why.c_str());
  std::exit(1);
}

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Arrival times of the listeners of one run, in nanoseconds, per posting.
class Arrivals {
 public:
  explicit Arrivals(int listeners) : listeners_(listeners) {}
  void Add(long long ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_.push_back(ns);
    if (static_cast<int>(current_.size()) >= listeners_) heard_.notify_all();
  }
  // Waits until every listener heard the current posting; returns their times.
  std::vector<long long> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!heard_.wait_for(lock, std::chrono::seconds(10),
                         [&] { return static_cast<int>(current_.size()) >= listeners_; }))
      Fail("only " + std::to_string(current_.size()) + " of " + std::to_string(listeners_) +
           " listeners heard a posting within 10 s");
    std::vector<long long> out;
    out.swap(current_);
    return out;
  }

 private:
  const int listeners_;
  std::mutex mutex_;
  std::condition_variable heard_;
  std::vector<long long> current_;  // GUARDED_BY(mutex_)
};

// This process's own attachment that posts by inserting announcements.
class Poster {
 public:
  explicit Poster(const std::string& database) : con_("poster") {
    con_.SetDatabaseName(database);
    con_.SetParams(kDatabaseParams);
    write_ = &con_.AddTransaction("trWrite", {"write", "nowait", "concurrency"},
                                  db::TransactionSlot::Use::kPerApply);
  }
  // Returns the time commit() returned.
  long long Post() {
    db::ApplyScope scope(*write_);
    db::Statement insert(scope.Get(),
                         "INSERT INTO TBANNOUNCEMENT (ANNOUNCEMENTCODE, ANNOUNCEMENT) VALUES ('B" +
                             std::to_string(++next_) + "', 'bench')");
    insert.Execute(scope.Get());
    scope.Commit();
    return NowNs();
  }

 private:
  db::Connection con_;
  db::TransactionSlot* write_ = nullptr;
  int next_ = 0;
};

struct Figures {
  std::vector<double> every_ms;
  std::vector<double> last_ms;
};

Figures Measure(Poster& poster, Arrivals& arrivals, int postings) {
  Figures f;
  for (int i = 0; i < postings; ++i) {
    long long committed = poster.Post();
    std::vector<long long> times = arrivals.Take();
    long long last = *std::max_element(times.begin(), times.end());
    for (long long t : times) f.every_ms.push_back(static_cast<double>(t - committed) / 1e6);
    f.last_ms.push_back(static_cast<double>(last - committed) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f;
}

// The direct listener: `attachments` EventListeners in this (child) process, one line
// "<ns>" per callback on standard output; ends when standard input closes.
int DirectListenerMain(const std::string& database, int attachments) {
  db::PrepareEmbeddedEngine();
  std::mutex out;
  std::vector<std::unique_ptr<db::Connection>> connections;
  std::vector<std::unique_ptr<db::EventListener>> listeners;
  for (int i = 0; i < attachments; ++i) {
    connections.push_back(std::make_unique<db::Connection>("direct"));
    connections.back()->SetDatabaseName(database);
    connections.back()->SetParams(kDatabaseParams);
    listeners.push_back(std::make_unique<db::EventListener>(
        *connections.back(), std::vector<std::string>{"new_announce"},
        [&out](const std::string&, int) {
          long long ns = NowNs();
          std::lock_guard<std::mutex> lock(out);
          std::printf("%lld\n", ns);
          std::fflush(stdout);
        }));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  listeners.clear();
  connections.clear();
  return 0;
}

// Starts the direct listener as a child process and feeds its lines to `arrivals`.
class DirectListener {
 public:
  DirectListener(const char* self, const std::string& database, int attachments,
                 Arrivals& arrivals) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) Fail("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      std::string n = std::to_string(attachments);
      ::execl(self, self, "--direct-listener", database.c_str(), n.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    lines_ = ::fdopen(out[0], "r");
    char line[64];
    if (!std::fgets(line, sizeof line, lines_) || std::strncmp(line, "ready", 5) != 0)
      Fail("the direct listener did not start");
    reader_ = std::thread([this, &arrivals] {
      char l[64];
      while (std::fgets(l, sizeof l, lines_)) arrivals.Add(std::atoll(l));
    });
  }
  ~DirectListener() {
    ::close(stdin_);
    reader_.join();
    std::fclose(lines_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* lines_ = nullptr;
  std::thread reader_;
};

void Print(const char* what, int listeners, const Figures& f, const Figures* against) {
  double median = Percentile(f.every_ms, 0.5), p99 = Percentile(f.every_ms, 0.99);
  double last_median = Percentile(f.last_ms, 0.5), last_p99 = Percentile(f.last_ms, 0.99);
  std::printf(
      "  %-24s %3d   every delivery: median %7.3f ms  p99 %7.3f ms   "
      "last of each posting: median %7.3f ms  p99 %7.3f ms",
      what, listeners, median, p99, last_median, last_p99);
  if (against) {
    std::printf("   (x%.0f / x%.0f of direct, last)",
                last_median / std::max(Percentile(against->last_ms, 0.5), 1e-6),
                last_p99 / std::max(Percentile(against->last_ms, 0.99), 1e-6));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--direct-listener") == 0)
    return DirectListenerMain(argv[2], std::atoi(argv[3]));
  int postings = 200;
  std::vector<int> session_counts{1, 100};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--postings" && i + 1 < argc) {
      postings = std::atoi(argv[++i]);
    } else if (a == "--sessions" && i + 1 < argc) {
      session_counts.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) session_counts.push_back(std::stoi(n));
    } else {
      Fail("unknown argument " + a);
    }
  }
  db::PrepareEmbeddedEngine();
  std::printf("%u CPUs, %.0f%% busy with other work in the second before the start\n",
              std::thread::hardware_concurrency(), BusyPercent());
  Brevant b = StartBrevant();
  std::string command =
      std::string(BREVANT_TERMDB) + " --term 142 --folder '" + b.folder + "/data' >/dev/null";
  if (std::system(command.c_str()) != 0) Fail("brevant-termdb failed");
  const std::string database = b.folder + "/data/QUARTZMEADOW142.fdb";
  std::printf("commit of a posting to its arrival, %d postings one at a time (embedded)\n",
              postings);
  try {
    Poster poster(database);
    for (int n : session_counts) {
      Figures direct;
      {
        Arrivals arrivals(n);
        DirectListener child(argv[0], database, n, arrivals);
        Measure(poster, arrivals, 5);  // warm-up
        direct = Measure(poster, arrivals, postings);
      }
      Print("direct listener, attach.", n, direct, nullptr);

      Arrivals arrivals(n);
      std::vector<std::unique_ptr<brevant::Client>> sessions;
      for (int i = 0; i < n; ++i) {
        brevant::ClientOptions o;
        o.port = static_cast<std::uint16_t>(b.port);
        auto c = std::make_unique<brevant::Client>(o);
        std::string id = "bench-" + std::to_string(i);
        c->Call("TServerMethods1.SetDB", {"DBCon", kTerm});
        c->Call("TServerMethods1.SetClientId", {id});
        c->RegisterCallback(id, {"new_announce"},
                            [&arrivals](const brevant::Push&) { arrivals.Add(NowNs()); });
        sessions.push_back(std::move(c));
      }
      Measure(poster, arrivals, 5);
      Figures pushed = Measure(poster, arrivals, postings);
      Print("brevant push, sessions", n, pushed, &direct);
      sessions.clear();
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  if (StopBrevant(b) != 0) std::printf("  ** brevant did not exit cleanly on SIGTERM **\n");
  return 0;
}
