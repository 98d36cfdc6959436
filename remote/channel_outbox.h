// The outbox of a session's connection: answers are written on the session's
// thread, while the pieces of a streamed answer are compressed and written on
// a second thread, so that sending one piece overlaps producing the next. At
// most `max_queued` pieces wait, which bounds the memory one answer holds.
//
// Threads: Send and SendPiece belong to the session's thread; the sending
// thread starts with the first piece and ends with the outbox.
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

 private:
  void Run();
  void WaitUntilSent(std::unique_lock<std::mutex>& lock);

  MessageChannel& channel_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // GUARDED_BY(mu_)
  bool busy_ = false;              // GUARDED_BY(mu_): a piece is being written
  bool stopping_ = false;          // GUARDED_BY(mu_)
  std::string failure_;            // GUARDED_BY(mu_): why writing failed, or empty
  std::thread sender_;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_CHANNEL_OUTBOX_H_
