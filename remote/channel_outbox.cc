// Pipelined sending of streamed answers.
#include "remote/channel_outbox.h"

namespace remote {

ChannelOutbox::~ChannelOutbox() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void ChannelOutbox::WaitUntilSent(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return (queue_.empty() && !busy_) || !failure_.empty(); });
  if (!failure_.empty()) throw ConnectionClosed(failure_);
}

void ChannelOutbox::Send(std::string message) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    WaitUntilSent(lock);
  }
  channel_.Write(message);
}

void ChannelOutbox::SendPiece(std::string message) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!sender_.joinable()) sender_ = std::thread([this] { Run(); });
  cv_.wait(lock, [this] { return queue_.size() < max_queued_ || !failure_.empty(); });
  if (!failure_.empty()) throw ConnectionClosed(failure_);
  queue_.push_back(std::move(message));
  cv_.notify_all();
}

void ChannelOutbox::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    cv_.notify_all();  // room in the queue
    lock.unlock();
    std::string error;
    try {
      channel_.Write(piece);
    } catch (const std::exception& e) {
      error = e.what();
      // The peer is gone or too slow: wake the session's reader as well.
      channel_.Shutdown();
    }
    piece = std::string();
    lock.lock();
    busy_ = false;
    if (!error.empty()) {
      failure_ = "a piece of a streamed answer could not be sent: " + error;
      queue_.clear();
    }
    cv_.notify_all();
  }
}

}  // namespace remote
