// Diagnostic lines on standard error: one line each, time-stamped, written
// whole even when several threads log at once. Never pass secrets here.
//
// Lines often carry what clients sent (names, ids, texts), so a line is made
// safe before it is written: control characters are escaped (a client can't
// start a line of its own), long lines are cut, and a line repeated within a
// second is held back and counted.
#ifndef VELKARO_REMOTE_LOG_H_
#define VELKARO_REMOTE_LOG_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace remote {

inline constexpr std::size_t kMaxLogLineBytes = 2048;
inline constexpr std::chrono::seconds kLogRepeatInterval{1};

void LogLine(std::string_view line);
// `text` with its control characters shown, not obeyed: "\n", "\r", "\t", and
// "\xNN" for the others (DEL included); every other byte as it is.
std::string EscapeControlCharacters(std::string_view text);
// The line as LogLine writes it: "\n", "\r", "\t" and "\xNN" for control
// characters, cut after kMaxLogLineBytes with its full length in bytes.
std::string LogSafeText(std::string_view text);
// Also hands every line to `observer` (for example the main window's log);
// the observer runs on the logging thread. Pass nullptr to remove it.
void SetLogObserver(std::function<void(std::string_view)> observer);
// Silences standard error (tests that expect errors).
void SetLogQuiet(bool quiet);

}  // namespace remote

#endif  // VELKARO_REMOTE_LOG_H_
