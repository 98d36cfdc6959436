// Framed message I/O over a Socket.
#include "remote/message_channel.h"

#include <algorithm>
#include <chrono>

namespace remote {

std::string MessageChannel::Read(int first_byte_timeout_ms) {
  unsigned char head[kFrameHeaderSize];
  socket_.ReadExact(head, sizeof head, first_byte_timeout_ms, timeouts_.frame_read_ms);
  FrameHeader h = ParseFrameHeader(head, limits_);
  // The buffer grows with the bytes that arrive, not with the length the
  // header claims, so a bare header cannot make us allocate up to the limit.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.frame_read_ms);
  std::string payload;
  while (payload.size() < h.payload_size) {
    std::size_t have = payload.size();
    std::size_t step = std::min<std::size_t>(h.payload_size - have,
                                             std::max<std::size_t>(64u << 10, have));
    payload.resize(have + step);
    socket_.ReadExactUntil(payload.data() + have, step, deadline);
  }
  if (h.flags == kFlagPlain) return payload;
  return DecodePayload(h, payload, limits_, &read_zlib_);
}

void MessageChannel::Write(std::string_view message) {
  std::lock_guard<std::mutex> lock(write_mu_);
  std::string frame = EncodeFrame(message, limits_, &write_zlib_);
  socket_.WriteAll(frame.data(), frame.size(), timeouts_.write_ms);
}

}  // namespace remote
