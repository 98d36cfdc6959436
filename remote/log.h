// Diagnostic lines on standard error: one line each, time-stamped, written
// whole even when several threads log at once. Never pass secrets here.
#ifndef VELKARO_REMOTE_LOG_H_
#define VELKARO_REMOTE_LOG_H_

#include <functional>
#include <string_view>

namespace remote {

void LogLine(std::string_view line);
// Also hands every line to `observer` (for example the main window's log);
// the observer runs on the logging thread. Pass nullptr to remove it.
void SetLogObserver(std::function<void(std::string_view)> observer);
// Silences standard error (tests that expect errors).
void SetLogQuiet(bool quiet);

}  // namespace remote

#endif  // VELKARO_REMOTE_LOG_H_
