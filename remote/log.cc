// Time-stamped diagnostic lines on standard error.
#include "remote/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace remote {
namespace {
std::mutex g_mu;
std::function<void(std::string_view)> g_observer;  // GUARDED_BY(g_mu)
bool g_quiet = false;                              // GUARDED_BY(g_mu)
}  // namespace

void LogLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = std::string(stamp) + " brevant: " + std::string(line) + "\n";
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_quiet) std::fputs(text.c_str(), stderr);
  if (g_observer) g_observer(line);
}

void SetLogObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_observer = std::move(observer);
}

void SetLogQuiet(bool quiet) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_quiet = quiet;
}

}  // namespace remote
