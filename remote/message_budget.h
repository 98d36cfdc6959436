// A server-wide budget for the memory that large messages occupy while they
// are read, handled and written. Small messages are not counted: their memory
// is bounded by the number of connections.
//
// Reading a large message reserves its bytes first and waits for room; a
// message that finds none in time is refused (MessageBudgetExhausted), so a
// few clients cannot pin the machine's memory with requests whose answers
// they never read. Answers are charged without waiting: their request was
// already admitted, and their memory exists by then; the charge makes the
// next large requests wait.
//
// Threads: every member is safe to call from any thread.
#ifndef VELKARO_REMOTE_MESSAGE_BUDGET_H_
#define VELKARO_REMOTE_MESSAGE_BUDGET_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "remote/frame_codec.h"

namespace remote {

// Messages up to this size are not counted.
constexpr std::size_t kUncountedMessageBytes = 64u << 10;
constexpr std::size_t kDefaultMessageBudgetBytes = 512u << 20;

// No room in the budget for a message; the connection that sent it cannot go
// on, since its payload was not read.
class MessageBudgetExhausted : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

class MessageBudget {
 public:
  explicit MessageBudget(std::size_t limit_bytes) : limit_(limit_bytes) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // Reserves n bytes, waiting until `deadline` for room. Throws
  // MessageBudgetExhausted when n exceeds the whole budget or no room came.
  void Reserve(std::size_t n, std::chrono::steady_clock::time_point deadline);
  // Counts n bytes at once, even beyond the limit.
  void Charge(std::size_t n);
  void Release(std::size_t n);

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::size_t in_use_ = 0;  // GUARDED_BY(mu_)
};

// Bytes held in a budget until Release or destruction. Movable; an empty hold
// (no budget) does nothing.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(MessageBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  BudgetHold(BudgetHold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
  }
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      other.budget_ = nullptr;
    }
    return *this;
  }
  ~BudgetHold() { Release(); }
  void Release() {
    if (budget_) budget_->Release(bytes_);
    budget_ = nullptr;
  }

 private:
  MessageBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_MESSAGE_BUDGET_H_
