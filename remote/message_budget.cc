// Server-wide accounting of large message buffers.
#include "remote/message_budget.h"

#include <string>

namespace remote {

void MessageBudget::Reserve(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  // A message larger than the whole budget could never fit, so it is refused at once rather than
  // waiting out the deadline.
  if (n > limit_)
    throw MessageBudgetExhausted("a message needing " + std::to_string(n) +
                                 " bytes exceeds the server's message memory of " +
                                 std::to_string(limit_) + " bytes");
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is rechecked on every wakeup, so a release that frees too little keeps this
  // waiter blocked.
  if (!room_.wait_until(lock, deadline, [&] { return in_use_ + n <= limit_; }))
    throw MessageBudgetExhausted("the server is busy: its message memory stayed full, so a "
                                 "message of " +
                                 std::to_string(n) + " bytes was not taken; try again later");
  in_use_ += n;
}

void MessageBudget::Charge(std::size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // This may raise in_use_ above limit_, so Reserve calls wait until enough is released.
  in_use_ += n;
}

void MessageBudget::Release(std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_use_ -= n;
  }
  // Notify all waiters, since smaller waiting reservations may now fit even when larger ones do
  // not.
  room_.notify_all();
}

std::size_t MessageBudget::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

}  // namespace remote
