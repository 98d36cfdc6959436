// One framed, JSON-carrying TCP connection. Reads belong to one thread at a
// time; writes are serialised by an internal mutex so that responses (session
// thread), pieces of a streamed answer (its sending thread) and callback
// pushes (delivery thread) never interleave on the wire.
//
// Reads go through a buffer, so a small frame costs one receive call; a large
// payload is read straight into its own buffer, which grows with the bytes
// that arrive, never with the length a header claims.
//
// With a MessageBudget, a large message read holds twice its bytes in the
// budget until the next read begins (its request has been handled by then):
// its own, and as much again for its answer. A large message written uses
// that first and holds what goes beyond it while it is written.
#ifndef VELKARO_REMOTE_MESSAGE_CHANNEL_H_
#define VELKARO_REMOTE_MESSAGE_CHANNEL_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "remote/frame_codec.h"
#include "remote/message_budget.h"
#include "remote/socket_io.h"

namespace remote {

struct ChannelTimeouts {
  int idle_read_ms = -1;      // wait for the next message: unlimited, keep-alive guards it
  int frame_read_ms = 30000;  // once a frame starts, all of it within this time
  int write_ms = 30000;       // a message must be taken by the peer within this time
};

class MessageChannel {
 public:
  // `budget`, when given, must outlive the channel.
  MessageChannel(Socket socket, FrameLimits limits, ChannelTimeouts timeouts,
                 MessageBudget* budget = nullptr)
      : socket_(std::move(socket)), limits_(limits), timeouts_(timeouts), budget_(budget) {}

  // Next message text. Throws ConnectionClosed (peer gone, deadline) or
  // ProtocolError (malformed or oversized frame; MessageBudgetExhausted when
  // the budget had no room for it in time).
  std::string Read() { return Read(timeouts_.idle_read_ms, limits_); }
  // The same, waiting at most first_byte_timeout_ms for the frame to begin
  // and applying `limits` to this one frame (a handshake's small cap).
  std::string Read(int first_byte_timeout_ms, const FrameLimits& limits);
  // Like Read, without copying a small plain message: the text is returned
  // as a view into the read buffer, valid until the next read. A message that
  // had to be read or inflated into a buffer of its own is moved to `owned`
  // and the view points there; a large one is freed at the next read.
  std::string_view ReadBorrowed(int first_byte_timeout_ms, const FrameLimits& limits,
                                std::string& owned);
  // Sends one message. Throws ConnectionClosed; ProtocolError if too large.
  // A large message is compressed harder while the peer is slow to take data.
  void Write(std::string_view message);
  // Wakes any blocked Read/Write; the channel is unusable afterwards.
  void Shutdown() const { socket_.Shutdown(); }

  // REQUIRES: no Read or Write in progress (set-up after a handshake).
  void Reconfigure(const FrameLimits& limits, const ChannelTimeouts& timeouts) {
    limits_ = limits;
    timeouts_ = timeouts;
  }

  const Socket& socket() const { return socket_; }
  // For set-up before reads and writes begin (TLS, receive timeouts).
  Socket& socket() { return socket_; }
  const FrameLimits& limits() const { return limits_; }

 private:
  // Makes at least n bytes available in the read buffer. Until a frame has
  // started, the first byte may take first_byte_timeout_ms; after that the
  // rest must come within the frame deadline.
  void Fill(std::size_t n, int first_byte_timeout_ms, bool frame_started);
  // Counts `bytes` of a message being written, first against what the last
  // request reserved for its answer.
  BudgetHold Charge(std::size_t bytes);
  // Reads and drops the next n bytes. Throws ConnectionClosed.
  void Discard(std::size_t n, std::chrono::steady_clock::time_point deadline);

  Socket socket_;
  FrameLimits limits_;
  ChannelTimeouts timeouts_;
  MessageBudget* budget_;
  BudgetHold read_hold_;      // the last large message read, used by the reading thread only
  // What of read_hold_ the answers being written may still use.
  std::atomic<std::size_t> answer_allowance_{0};
  std::string in_;            // read buffer, used by the reading thread only
  std::size_t in_begin_ = 0;  // unread bytes are in_[in_begin_, in_end_)
  std::size_t in_end_ = 0;
  std::mutex write_mu_;  // guards writes to socket_ and frame_
  std::string frame_;    // reused for every frame written
};

}  // namespace remote

#endif  // VELKARO_REMOTE_MESSAGE_CHANNEL_H_
