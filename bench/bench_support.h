// What the benchmarks share: timing helpers, the state of the machine, and
// the brevant program started in a folder of its own with its memory read
// from /proc. Used from the benchmark's main thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since);
double Median(std::vector<double> values);
// Share of CPU time that was not idle over one second, from /proc/stat:
// whether the figures were taken on a quiet machine.
double BusyPercent();
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

struct Brevant {
  std::string folder;
  pid_t pid = -1;
  int port = 0;
};
// Starts brevant (BREVANT_PROGRAM) in a fresh folder, its brevant.ini holding
// the port and then `more_ini` (readable by the owner only), standard error
// silenced; returns once it accepts connections, or exits the benchmark.
Brevant StartBrevant(const std::string& more_ini = "");
// How to start brevant when the defaults do not fit: another build of the
// program (to compare with an older one), a folder of the caller's, its own
// descriptor limit, its log kept.
struct BrevantOptions {
  std::string program;          // empty: the one built with the benchmarks
  std::string more_ini;         // as for StartBrevant
  std::string parent = "/tmp";  // where the server's folder is made
  rlim_t max_files = 0;         // RLIMIT_NOFILE, soft and hard; 0: inherited
  bool keep_log = false;        // standard error to <folder>/brevant.log, not /dev/null
};
Brevant StartBrevantWith(const BrevantOptions& options);
// SIGTERM, wait, remove the folder; returns the exit code (-1: no clean exit).
int StopBrevant(Brevant& b);

// A /proc/<pid>/status value in KiB ("VmRSS:", "VmHWM:"), or -1.
long StatusKiB(pid_t pid, const char* key);
inline long RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
inline long PeakRssKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }
// Starts a new peak: VmHWM drops to the current VmRSS. False when the kernel
// refused (not our child, or not permitted); peaks then include the past.
bool ResetPeak(pid_t pid);

}  // namespace bench
