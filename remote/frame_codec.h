// Framing of the remote-call protocol: every message is one frame.
//
//   byte 0      flags: 0x00 plain, 0x01 zlib-compressed (any other value is malformed)
//   bytes 1..4  payload length, unsigned 32-bit big-endian
//   payload     plain: the UTF-8 JSON text
//               compressed: 4-byte big-endian length of the JSON text, then a zlib stream
//
// Messages longer than the compression threshold travel compressed. Decoding is
// incremental and knows nothing of sockets, so it is tested on byte strings.
// Not thread-safe; one decoder per connection direction.
#ifndef VELKARO_REMOTE_FRAME_CODEC_H_
#define VELKARO_REMOTE_FRAME_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace remote {

constexpr std::size_t kFrameHeaderSize = 5;
constexpr std::uint8_t kFlagPlain = 0x00;
constexpr std::uint8_t kFlagZlib = 0x01;

struct FrameLimits {
  std::size_t compress_more_than = 1024;         // "CompressMoreThan"
  std::size_t max_frame_bytes = 256u << 20;      // payload as it travels
  std::size_t max_message_bytes = 256u << 20;    // JSON text after decompression
};

// A frame that breaks the rules. The connection that sent it cannot go on:
// the stream position is lost.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keeps zlib's state between messages: setting up a deflate stream costs
// more than compressing a typical message, so a connection reuses one.
// Not thread-safe: one per connection direction.
class ZlibStreams {
 public:
  ZlibStreams();
  ~ZlibStreams();
  ZlibStreams(const ZlibStreams&) = delete;
  ZlibStreams& operator=(const ZlibStreams&) = delete;
  void* deflater();  // a reset z_stream for compression
  void* inflater();  // a reset z_stream for decompression

 private:
  void* deflate_ = nullptr;
  void* inflate_ = nullptr;
};

// Encodes one message into a complete frame. Throws ProtocolError when the
// message exceeds max_message_bytes.
std::string EncodeFrame(std::string_view message, const FrameLimits& limits,
                        ZlibStreams* streams = nullptr);

// Header of a frame, checked against the limits. Throws ProtocolError.
struct FrameHeader {
  std::uint8_t flags = 0;
  std::uint32_t payload_size = 0;
};
FrameHeader ParseFrameHeader(const unsigned char* header, const FrameLimits& limits);

// Turns a payload into the message text. Throws ProtocolError on a bad or
// oversized compressed payload (a declared length over the limit is refused
// before inflating, and inflating never produces more than was declared).
std::string DecodePayload(const FrameHeader& header, std::string_view payload,
                          const FrameLimits& limits, ZlibStreams* streams = nullptr);

}  // namespace remote

#endif  // VELKARO_REMOTE_FRAME_CODEC_H_
