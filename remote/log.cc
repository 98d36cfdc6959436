// Time-stamped diagnostic lines on standard error.
#include "remote/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mu;
std::function<void(std::string_view)> g_observer;  // GUARDED_BY(g_mu)
bool g_quiet = false;                              // GUARDED_BY(g_mu)
// The line written last, when, and how many copies of it were held back since.
std::string g_last;                // GUARDED_BY(g_mu)
Clock::time_point g_last_written;  // GUARDED_BY(g_mu)
long g_held_back = 0;              // GUARDED_BY(g_mu)

void Write(std::string_view line) {  // REQUIRES(g_mu)
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = std::string(stamp) + " brevant: " + std::string(line) + "\n";
  if (!g_quiet) std::fputs(text.c_str(), stderr);
  if (g_observer) g_observer(line);
}

void FlushHeldBack() {  // REQUIRES(g_mu)
  if (g_held_back == 0) return;
  Write("(the line before came " + std::to_string(g_held_back) + " more time" +
        (g_held_back == 1 ? "" : "s") + ")");
  g_held_back = 0;
}

void AppendEscaped(std::string& out, unsigned char c) {
  if (c >= 0x20 && c != 0x7F) {
    out += static_cast<char>(c);
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", c);
    out += escape;
  }
}

}  // namespace

std::string LogSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (out.size() >= kMaxLogLineBytes) {
      // Cut at a character boundary.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
        out.pop_back();
      if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
      out += "... (" + std::to_string(text.size()) + " bytes)";
      return out;
    }
    AppendEscaped(out, c);
  }
  return out;
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) AppendEscaped(out, static_cast<unsigned char>(c));
  return out;
}

void LogLine(std::string_view line) {
  std::string safe = LogSafeText(line);
  Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_mu);
  // A line repeated at once (a client retrying, a failing accept) is written
  // once a second with the count of copies held back.
  if (safe == g_last && now - g_last_written < kLogRepeatInterval) {
    ++g_held_back;
    return;
  }
  FlushHeldBack();
  Write(safe);
  g_last = std::move(safe);
  g_last_written = now;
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
