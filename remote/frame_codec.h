// Framing of the remote-call protocol: every message is one frame.
//
//   byte 0      flags: 0x00 plain, 0x01 zlib-compressed (any other value is malformed)
//   bytes 1..4  payload length, unsigned 32-bit big-endian
//   payload     plain: the UTF-8 JSON text
//               compressed: 4-byte big-endian length of the JSON text, then a zlib stream
//
// Messages longer than the compression threshold travel compressed, each as a
// complete zlib stream that any zlib reader inflates. Compression and
// inflation use libdeflate (whole buffers, level 1 unless the caller asks
// for more). Decoding knows nothing of sockets, so it is tested on byte
// strings. Every function here may be called from any thread.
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
// Deflate cannot expand a stream by more than this factor, so a compressed
// payload that declares a longer message is refused before any allocation.
constexpr std::size_t kMaxInflateRatio = 1032;
constexpr int kDefaultCompressionLevel = 1;
// Used instead while a slow peer leaves much data unsent, where ratio pays.
constexpr int kSlowLinkCompressionLevel = 6;

struct FrameLimits {
  std::size_t compress_more_than = 1024;       // "CompressMoreThan"
  std::size_t max_frame_bytes = 256u << 20;    // payload as it travels
  std::size_t max_message_bytes = 256u << 20;  // JSON text after decompression
};

// A frame that breaks the rules. The connection that sent it cannot go on:
// the stream position is lost.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Encodes one message as a complete frame, replacing the content of `frame`
// (whose capacity is reused). Throws ProtocolError when the message exceeds
// max_message_bytes or its frame max_frame_bytes.
void EncodeFrame(std::string_view message, const FrameLimits& limits, std::string& frame,
                 int level = kDefaultCompressionLevel);
std::string EncodeFrame(std::string_view message, const FrameLimits& limits);

// Header of a frame, checked against the limits. Throws ProtocolError.
struct FrameHeader {
  std::uint8_t flags = 0;
  std::uint32_t payload_size = 0;
};
FrameHeader ParseFrameHeader(const unsigned char* header, const FrameLimits& limits);

// The declared message length of a compressed payload, checked against the
// limit and against what its size can inflate to. Throws ProtocolError.
// REQUIRES: payload_size >= 4 and `declared_field` holds the first 4 bytes.
std::size_t CheckDeclaredLength(const unsigned char* declared_field, std::size_t payload_size,
                                const FrameLimits& limits);

// Turns a payload into the message text (a plain payload is returned as it
// is). Throws ProtocolError on a bad or oversized compressed payload: the
// stream must inflate to exactly the declared length and end there.
std::string DecodePayload(const FrameHeader& header, std::string payload,
                          const FrameLimits& limits);

}  // namespace remote

#endif  // VELKARO_REMOTE_FRAME_CODEC_H_
