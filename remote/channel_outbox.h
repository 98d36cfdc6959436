// The outbox of a session's connection: answers are written on the session's
// thread, while the pieces of a streamed answer are produced (posted work),
// compressed and written on a second thread, so that sending one piece
// overlaps fetching the next rows. At most `max_queued` pieces or works wait,
// which bounds the memory one answer holds.
//
// Threads: Send, SendPiece, Post and Flush belong to the session's thread;
// the sending thread starts with the first piece or work and ends with the
// outbox.
#ifndef VELKARO_REMOTE_CHANNEL_OUTBOX_H_
#define VELKARO_REMOTE_CHANNEL_OUTBOX_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "remote/message_channel.h"
#include "remote/request_dispatcher.h"

namespace remote {

class ChannelOutbox : public Outbox {
 public:
  explicit ChannelOutbox(MessageChannel& channel, std::size_t max_queued = 2)
      : channel_(channel), max_queued_(max_queued) {}
  ~ChannelOutbox() override;
  ChannelOutbox(const ChannelOutbox&) = delete;
  ChannelOutbox& operator=(const ChannelOutbox&) = delete;

  // Waits for the queued pieces, then writes the message. Throws
  // ConnectionClosed when a piece or this message could not be written.
  void Send(std::string message) override;
  // Queues a piece, waiting while max_queued pieces wait already. Throws
  // ConnectionClosed once a piece could not be written.
  void SendPiece(std::string message) override;
  // Queues work that produces pieces, waiting while max_queued wait already.
  // Throws ConnectionClosed once a piece could not be written.
  void Post(PieceWork work) override;
  void Flush() override;

 private:
  struct Job {
    std::string piece;
    PieceWork work;  // or this, producing the pieces
  };
  void Queue(Job job);
  void Run();
  void WaitUntilSent(std::unique_lock<std::mutex>& lock);

  MessageChannel& channel_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;          // GUARDED_BY(mu_)
  bool busy_ = false;              // GUARDED_BY(mu_): a job is being done
  bool stopping_ = false;          // GUARDED_BY(mu_)
  std::string failure_;            // GUARDED_BY(mu_): why a job failed, or empty
  std::thread sender_;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_CHANNEL_OUTBOX_H_
