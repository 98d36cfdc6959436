// Time limits of blocking Firebird calls: a CallGuard registers one call on an attachment with
// its deadline for as long as the call runs; one thread for the process (started on first use)
// cancels a call that overruns it.
//
// Cancelling takes two steps, because a database server that stopped answering also ignores a
// polite cancel: first fb_cancel_raise, which a working server (and the embedded engine) obeys
// at its next rescheduling point, leaving the attachment usable; then, when the call is still
// running kCancelGrace later, fb_cancel_abort, which closes the client's side of a remote
// connection (the call then fails at once with a network error) or shuts an embedded
// attachment down. Either way the attachment is useless after an abort.
//
// Cheap while nothing times out: one lock and a list insert per call, one lock and a removal
// at its end; the thread wakes only at the earliest deadline.
//
// Threads: any thread; a guard is used by the thread that made it.
#pragma once

#include <chrono>

namespace Firebird {
class IAttachment;
}  // namespace Firebird

namespace db::internal {

inline constexpr std::chrono::seconds kCancelGrace{2};

class Watchdog;

class CallGuard {
 public:
  enum class Stage { kInTime, kRaised, kAborted };

  // Registers a call on `attachment` that should end within `timeout`. A null attachment or a
  // timeout of zero registers nothing.
  CallGuard(Firebird::IAttachment* attachment, std::chrono::milliseconds timeout);
  // Finish().
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // Ends the registration, after a cancel under way for this call is done, so that the caller
  // may then release the attachment. Returns how far the call was cancelled. A second call
  // returns the same.
  Stage Finish() noexcept;
  // How far the call has been cancelled so far.
  Stage Current() const noexcept;

 private:
  friend class Watchdog;
  Firebird::IAttachment* attachment_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;  // of the next step
  Stage stage_ = Stage::kInTime;
  bool registered_ = false;
  bool cancelling_ = false;  // the watchdog is in a cancel call for it
  CallGuard* prev_ = nullptr;
  CallGuard* next_ = nullptr;
};

}  // namespace db::internal
