// Frame encoding and decoding with libdeflate's zlib streams.
#include "remote/frame_codec.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "remote/json_document.h"

namespace remote {
namespace {

// Writes most significant byte first, as the header layout needs: 8 becomes 00 00 00 08.
void PutUint32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

std::uint32_t GetUint32(const unsigned char* p) {
  // Each byte is widened to uint32 before shifting, so a top byte of 0x80 or more does not
  // overflow a promoted int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::string TooLarge(const char* what, std::size_t size, std::size_t limit) {
  return std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(limit) + " bytes";
}

// Compressor state is costly to set up and large (hash tables), so it is
// shared: a thread takes one from the pool for one message and gives it back.
// The pool holds as many as were ever in use at once.
template <typename T, T* (*Alloc)(int), void (*Free)(T*)>
class Pool {
 public:
  struct Deleter {
    void operator()(T* p) const { Free(p); }
  };
  using Handle = std::unique_ptr<T, Deleter>;

  // Reuses the most recently returned object for this level under the lock. A new one is allocated
  // outside the lock, so a slow allocation does not block other threads. A null from Alloc turns
  // into std::bad_alloc.
  Handle Take(int level) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& idle = idle_[level];
      if (!idle.empty()) {
        Handle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    T* p = Alloc(level);
    if (!p) throw std::bad_alloc();
    return Handle(p);
  }
  // Objects are only ever added back, never freed, so each level's list grows to the peak number
  // in use at once.
  void Give(int level, Handle h) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_[level].push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  // The array index is the level, so callers must pass 0..12. Decompressors all use slot 0.
  std::vector<Handle> idle_[13];  // GUARDED_BY(mu_), by level 0..12
};

libdeflate_compressor* AllocCompressor(int level) { return libdeflate_alloc_compressor(level); }
// A decompressor has no level, so the argument is ignored and every decompressor shares slot 0.
libdeflate_decompressor* AllocDecompressor(int) { return libdeflate_alloc_decompressor(); }

using CompressorPool = Pool<libdeflate_compressor, AllocCompressor, libdeflate_free_compressor>;
using DecompressorPool =
    Pool<libdeflate_decompressor, AllocDecompressor, libdeflate_free_decompressor>;

CompressorPool& Compressors() {
  static CompressorPool* pool = new CompressorPool();  // never destroyed: used until exit
  return *pool;
}

DecompressorPool& Decompressors() {
  // Also never destroyed, for the same reason as the compressor pool.
  static DecompressorPool* pool = new DecompressorPool();
  return *pool;
}

}  // namespace

void EncodeFrame(std::string_view message, const FrameLimits& limits, std::string& frame,
                 int level) {
  if (message.size() > limits.max_message_bytes)
    throw ProtocolError(TooLarge("message", message.size(), limits.max_message_bytes));
  // The 5-byte header plus the 4-byte declared length that only compressed frames carry.
  unsigned char head[kFrameHeaderSize + 4];
  // With the default threshold of 1024, a 1024-byte message goes plain and a 1025-byte one is
  // compressed.
  if (message.size() <= limits.compress_more_than) {
    // A plain payload is the message itself, so its size is what the frame limit is checked
    // against.
    if (message.size() > limits.max_frame_bytes)
      throw ProtocolError(TooLarge("frame", message.size(), limits.max_frame_bytes));
    head[0] = kFlagPlain;
    PutUint32(head + 1, static_cast<std::uint32_t>(message.size()));
    // assign replaces the old content but keeps the string's capacity.
    frame.assign(reinterpret_cast<char*>(head), kFrameHeaderSize);
    frame.append(message);
    return;
  }
  // Levels outside 1..12 fall back to level 1; this also keeps the pool index in range.
  if (level < 1 || level > 12) level = kDefaultCompressionLevel;
  auto compressor = Compressors().Take(level);
  // This worst-case bound lets the compressor write straight into the frame without running out of
  // room.
  std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), message.size());
  // Room is left for the header and the length field in front of the compressed bytes.
  frame.resize(kFrameHeaderSize + 4 + bound);
  std::size_t written = libdeflate_zlib_compress(compressor.get(), message.data(), message.size(),
                                                 frame.data() + kFrameHeaderSize + 4, bound);
  // The compressor goes back to the pool before the result is checked, so the throw below does not
  // free it.
  Compressors().Give(level, std::move(compressor));
  // libdeflate returns 0 when the output did not fit in the buffer.
  if (written == 0) throw ProtocolError("compression failed");
  // The payload counts the 4-byte length field as well as the stream.
  std::size_t payload = 4 + written;
  if (payload > limits.max_frame_bytes)
    throw ProtocolError(TooLarge("frame", payload, limits.max_frame_bytes));
  frame.resize(kFrameHeaderSize + payload);
  head[0] = kFlagZlib;
  PutUint32(head + 1, static_cast<std::uint32_t>(payload));
  PutUint32(head + 5, static_cast<std::uint32_t>(message.size()));
  // The header is written last because the payload size is known only after compressing. All 9
  // bytes are copied, including the uncompressed length.
  std::memcpy(frame.data(), head, sizeof head);
}

std::string EncodeFrame(std::string_view message, const FrameLimits& limits) {
  std::string frame;
  EncodeFrame(message, limits, frame);
  return frame;
}

FrameHeader ParseFrameHeader(const unsigned char* header, const FrameLimits& limits) {
  FrameHeader h;
  h.flags = header[0];
  h.payload_size = GetUint32(header + 1);
  if (h.flags != kFlagPlain && h.flags != kFlagZlib)
    throw ProtocolError("malformed frame: unknown flags byte " + std::to_string(h.flags));
  if (h.payload_size > limits.max_frame_bytes)
    throw ProtocolError(TooLarge("frame", h.payload_size, limits.max_frame_bytes));
  // A plain payload becomes the message unchanged, so it must also fit the message limit, which
  // can be smaller.
  if (h.flags == kFlagPlain && h.payload_size > limits.max_message_bytes)
    throw ProtocolError(TooLarge("message", h.payload_size, limits.max_message_bytes));
  // Without this check, CheckDeclaredLength and DecodePayload would read 4 length bytes that are
  // not there.
  if (h.flags == kFlagZlib && h.payload_size < 4)
    throw ProtocolError("malformed frame: compressed payload shorter than its length field");
  return h;
}

std::size_t CheckDeclaredLength(const unsigned char* declared_field, std::size_t payload_size,
                                const FrameLimits& limits) {
  std::size_t declared = GetUint32(declared_field);
  if (declared > limits.max_message_bytes)
    throw ProtocolError(TooLarge("decompressed message", declared, limits.max_message_bytes));
  // The slack covers the fixed cost of a stream's header and first block.
  if (declared > (payload_size - 4) * kMaxInflateRatio + 1024)
    throw ProtocolError("malformed frame: a compressed payload of " + std::to_string(payload_size) +
                        " bytes cannot hold a message of " + std::to_string(declared) + " bytes");
  return declared;
}

std::string DecodePayload(const FrameHeader& header, std::string payload,
                          const FrameLimits& limits) {
  // A plain payload is handed back as is; since it is passed by value, the caller can move it in
  // without a copy.
  if (header.flags == kFlagPlain) return payload;
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t declared = CheckDeclaredLength(p, payload.size(), limits);
  std::string out;
  out.reserve(declared + kJsonTextSlack);  // parsed in place next
  // The output buffer is exactly the declared size, so a stream that inflates to more stops with
  // INSUFFICIENT_SPACE instead of growing memory.
  out.resize(declared);
  auto decompressor = Decompressors().Take(0);
  std::size_t used_in = 0, produced = 0;
  libdeflate_result rc = libdeflate_zlib_decompress_ex(
      decompressor.get(), p + 4, payload.size() - 4, out.data(), out.size(), &used_in, &produced);
  // The decompressor is returned before the switch, so the throws below do not free it.
  Decompressors().Give(0, std::move(decompressor));
  switch (rc) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      throw ProtocolError("malformed frame: compressed message is longer than its declared " +
                          std::to_string(declared) + " bytes");
    default:
      throw ProtocolError("malformed frame: bad zlib stream");
  }
  // Less output than declared means the stream ended early. Input left over means bytes follow the
  // end of the stream.
  if (produced != declared || used_in != payload.size() - 4)
    throw ProtocolError("malformed frame: compressed message does not match its declared length");
  return out;
}

}  // namespace remote
