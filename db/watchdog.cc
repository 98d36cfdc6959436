// The watchdog thread and its list of running calls; see watchdog.h.
#include "db/watchdog.h"

#include <ibase.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/fb_api.h"

namespace db::internal {

using Clock = std::chrono::steady_clock;

class Watchdog {
 public:
  // Never destroyed: its thread runs until the process ends, and calls may still be guarded
  // while static objects are destroyed.
  static Watchdog& Get() {
    static Watchdog* watchdog = new Watchdog;
    return *watchdog;
  }

  void Add(CallGuard* guard) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    guard->prev_ = tail_;
    guard->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = guard;
    tail_ = guard;
    guard->registered_ = true;
    // Calls of one timeout come in deadline order: the thread is woken only when it sleeps
    // without a deadline, or past this one.
    if (guard->deadline_ < planned_) {
      planned_ = guard->deadline_;
      wake_.notify_one();
    }
  }

  CallGuard::Stage Remove(CallGuard* guard) {
    std::unique_lock<std::mutex> lock(mutex_);
    cancelled_.wait(lock, [guard] { return !guard->cancelling_; });
    (guard->prev_ ? guard->prev_->next_ : head_) = guard->next_;
    (guard->next_ ? guard->next_->prev_ : tail_) = guard->prev_;
    guard->registered_ = false;
    return guard->stage_;
  }

  CallGuard::Stage StageOf(const CallGuard* guard) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guard->stage_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      CallGuard* due = nullptr;
      for (CallGuard* g = head_; g; g = g->next_) {
        if (g->stage_ == CallGuard::Stage::kAborted || g->cancelling_) continue;
        if (g->deadline_ <= now) {
          due = g;
          break;
        }
        if (g->deadline_ < next) next = g->deadline_;
      }
      if (!due) {
        planned_ = next;
        if (next == Clock::time_point::max()) {
          wake_.wait(lock);
        } else {
          wake_.wait_until(lock, next);
        }
        continue;
      }
      int kind = fb_cancel_abort;
      if (due->stage_ == CallGuard::Stage::kInTime) {
        kind = fb_cancel_raise;
        due->stage_ = CallGuard::Stage::kRaised;
        due->deadline_ = now + kCancelGrace;
      } else {
        due->stage_ = CallGuard::Stage::kAborted;
      }
      // Not under the lock: other calls come and go meanwhile. The guard's owner waits in
      // Remove() until this is done, so the attachment stays valid.
      due->cancelling_ = true;
      Firebird::IAttachment* attachment = due->attachment_;
      lock.unlock();
      Status status;
      try {
        attachment->cancelOperation(&status, kind);
      } catch (const Firebird::FbException&) {
        // Nothing to cancel: the call ended meanwhile.
      }
      lock.lock();
      due->cancelling_ = false;
      cancelled_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;       // the thread: a new deadline
  std::condition_variable cancelled_;  // owners: a cancel call returned
  CallGuard* head_ = nullptr;          // GUARDED_BY(mutex_)
  CallGuard* tail_ = nullptr;          // GUARDED_BY(mutex_)
  // When the thread wakes next; max() while it waits for a call.
  Clock::time_point planned_ = Clock::time_point::max();  // GUARDED_BY(mutex_)
  bool started_ = false;                                  // GUARDED_BY(mutex_)
};

CallGuard::CallGuard(Firebird::IAttachment* attachment, std::chrono::milliseconds timeout) {
  if (!attachment || timeout <= std::chrono::milliseconds::zero()) return;
  attachment_ = attachment;
  deadline_ = Clock::now() + timeout;
  Watchdog::Get().Add(this);
}

CallGuard::~CallGuard() { Finish(); }

CallGuard::Stage CallGuard::Finish() noexcept {
  if (registered_) return Watchdog::Get().Remove(this);
  return stage_;
}

CallGuard::Stage CallGuard::Current() const noexcept {
  if (registered_) return Watchdog::Get().StageOf(this);
  return stage_;
}

}  // namespace db::internal
