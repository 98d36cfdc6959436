// Framed message I/O over a Socket.
#include "remote/message_channel.h"

namespace remote {

std::string MessageChannel::Read() {
  unsigned char head[kFrameHeaderSize];
  socket_.ReadExact(head, sizeof head, timeouts_.idle_read_ms, timeouts_.frame_read_ms);
  FrameHeader h = ParseFrameHeader(head, limits_);
  std::string payload(h.payload_size, '\0');
  if (h.payload_size > 0)
    socket_.ReadExact(payload.data(), payload.size(), timeouts_.frame_read_ms,
                      timeouts_.frame_read_ms);
  if (h.flags == kFlagPlain) return payload;
  return DecodePayload(h, payload, limits_, &read_zlib_);
}

void MessageChannel::Write(std::string_view message) {
  std::lock_guard<std::mutex> lock(write_mu_);
  std::string frame = EncodeFrame(message, limits_, &write_zlib_);
  socket_.WriteAll(frame.data(), frame.size(), timeouts_.write_ms);
}

}  // namespace remote
