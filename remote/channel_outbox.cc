// Pipelined sending of streamed answers.
#include "remote/channel_outbox.h"

namespace remote {

ChannelOutbox::~ChannelOutbox() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is set under the lock so that Run's wait sees it. Run returns as soon as it wakes
    // with stopping_ set, so jobs still in the queue are not written.
    stopping_ = true;
  }
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void ChannelOutbox::WaitUntilSent(std::unique_lock<std::mutex>& lock) {
  // Returns once the queue is empty and no popped job is still being written, or once a failure is
  // recorded. failure_ is never cleared, so every later Send or Flush throws.
  cv_.wait(lock, [this] { return (queue_.empty() && !busy_) || !failure_.empty(); });
  if (!failure_.empty()) throw ConnectionClosed(failure_);
}

void ChannelOutbox::Send(std::string message) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The message is written on the calling thread only after the sender is idle, so it never
    // interleaves with a streamed answer's pieces. The lock is released before the write.
    WaitUntilSent(lock);
  }
  channel_.Write(message);
}

void ChannelOutbox::SendPiece(std::string message) { Queue(Job{std::move(message), nullptr}); }

void ChannelOutbox::Post(PieceWork work) { Queue(Job{std::string(), std::move(work)}); }

void ChannelOutbox::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  WaitUntilSent(lock);
}

void ChannelOutbox::Queue(Job job) {
  std::unique_lock<std::mutex> lock(mu_);
  // The sender thread starts with the first queued job, so an outbox that only uses Send never
  // starts one.
  if (!sender_.joinable()) sender_ = std::thread([this] { Run(); });
  // Backpressure: with max_queued_ 2, a third SendPiece blocks until Run pops a job.
  cv_.wait(lock, [this] { return queue_.size() < max_queued_ || !failure_.empty(); });
  if (!failure_.empty()) throw ConnectionClosed(failure_);
  queue_.push_back(std::move(job));
  cv_.notify_all();
}

void ChannelOutbox::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // busy_ keeps WaitUntilSent waiting while this job's pieces are produced and written, even
    // though the queue is already empty.
    busy_ = true;
    cv_.notify_all();  // room in the queue
    // The lock is not held during the work and the writes, so the session thread can queue the
    // next job meanwhile.
    lock.unlock();
    std::string error;
    std::vector<std::string> pieces;
    try {
      if (job.work) {
        job.work(pieces);
        job.work = nullptr;
      } else {
        pieces.push_back(std::move(job.piece));
      }
    } catch (const std::exception& e) {
      error = std::string("a streamed answer could not be written: ") + e.what();
      channel_.Shutdown();
    }
    for (std::string& piece : pieces) {
      // Once one piece fails, the rest of this job's pieces are skipped.
      if (!error.empty()) break;
      try {
        channel_.Write(piece);
      } catch (const std::exception& e) {
        error = std::string("a piece of a streamed answer could not be sent: ") + e.what();
        // The peer is gone or too slow: wake the session's reader as well.
        channel_.Shutdown();
      }
      // Each piece's memory is freed as soon as it has been written.
      piece = std::string();
    }
    pieces.clear();
    lock.lock();
    busy_ = false;
    if (!error.empty()) {
      failure_ = std::move(error);
      // Queued jobs are discarded; Queue and WaitUntilSent throw ConnectionClosed from now on.
      queue_.clear();
    }
    cv_.notify_all();
  }
}

}  // namespace remote
