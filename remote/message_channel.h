// One framed, JSON-carrying TCP connection. Reads belong to one thread at a
// time; writes are serialised by an internal mutex so that responses (session
// thread) and callback pushes (delivery thread) never interleave on the wire.
#ifndef VELKARO_REMOTE_MESSAGE_CHANNEL_H_
#define VELKARO_REMOTE_MESSAGE_CHANNEL_H_

#include <mutex>
#include <string>
#include <string_view>

#include "remote/frame_codec.h"
#include "remote/socket_io.h"

namespace remote {

struct ChannelTimeouts {
  int idle_read_ms = -1;       // wait for the next message: unlimited, keep-alive guards it
  int frame_read_ms = 30000;   // once a frame starts, all of it within this time
  int write_ms = 30000;        // a message must be taken by the peer within this time
};

class MessageChannel {
 public:
  MessageChannel(Socket socket, FrameLimits limits, ChannelTimeouts timeouts)
      : socket_(std::move(socket)), limits_(limits), timeouts_(timeouts) {}

  // Next message text. Throws ConnectionClosed (peer gone, deadline) or
  // ProtocolError (malformed or oversized frame).
  std::string Read() { return Read(timeouts_.idle_read_ms); }
  // The same, waiting at most first_byte_timeout_ms for the frame to begin.
  std::string Read(int first_byte_timeout_ms);
  // Sends one message. Throws ConnectionClosed; ProtocolError if too large.
  void Write(std::string_view message);
  // Wakes any blocked Read/Write; the channel is unusable afterwards.
  void Shutdown() const { socket_.Shutdown(); }

  // REQUIRES: no Read or Write in progress (set-up after a handshake).
  void Reconfigure(const FrameLimits& limits, const ChannelTimeouts& timeouts) {
    limits_ = limits;
    timeouts_ = timeouts;
  }

  const Socket& socket() const { return socket_; }
  const FrameLimits& limits() const { return limits_; }

 private:
  Socket socket_;
  FrameLimits limits_;
  ChannelTimeouts timeouts_;
  ZlibStreams read_zlib_;  // used by the reading thread only
  std::mutex write_mu_;    // guards writes to socket_ and write_zlib_
  ZlibStreams write_zlib_;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_MESSAGE_CHANNEL_H_
