// Frame encoding and decoding with the zlib filter.
#include "remote/frame_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace remote {
namespace {

void PutUint32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t GetUint32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::string TooLarge(const char* what, std::size_t size, std::size_t limit) {
  return std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(limit) + " bytes";
}

}  // namespace

ZlibStreams::ZlibStreams() {}

ZlibStreams::~ZlibStreams() {
  if (deflate_) {
    deflateEnd(static_cast<z_stream*>(deflate_));
    delete static_cast<z_stream*>(deflate_);
  }
  if (inflate_) {
    inflateEnd(static_cast<z_stream*>(inflate_));
    delete static_cast<z_stream*>(inflate_);
  }
}

void* ZlibStreams::deflater() {
  if (!deflate_) {
    auto* zs = new z_stream{};
    // Level 1: messages are mostly JSON that compresses well even so, and
    // speed matters more than the last bytes on a LAN.
    if (deflateInit(zs, Z_BEST_SPEED) != Z_OK) {
      delete zs;
      throw ProtocolError("zlib initialisation failed");
    }
    deflate_ = zs;
  } else {
    deflateReset(static_cast<z_stream*>(deflate_));
  }
  return deflate_;
}

void* ZlibStreams::inflater() {
  if (!inflate_) {
    auto* zs = new z_stream{};
    if (inflateInit(zs) != Z_OK) {
      delete zs;
      throw ProtocolError("zlib initialisation failed");
    }
    inflate_ = zs;
  } else {
    inflateReset(static_cast<z_stream*>(inflate_));
  }
  return inflate_;
}

std::string EncodeFrame(std::string_view message, const FrameLimits& limits,
                        ZlibStreams* streams) {
  if (message.size() > limits.max_message_bytes)
    throw ProtocolError(TooLarge("message", message.size(), limits.max_message_bytes));
  std::string frame;
  if (message.size() <= limits.compress_more_than) {
    frame.reserve(kFrameHeaderSize + message.size());
    frame.push_back(static_cast<char>(kFlagPlain));
    PutUint32(frame, static_cast<std::uint32_t>(message.size()));
    frame.append(message);
    return frame;
  }
  ZlibStreams local;
  auto* zs = static_cast<z_stream*>((streams ? streams : &local)->deflater());
  uLong bound = deflateBound(zs, static_cast<uLong>(message.size()));
  frame.resize(kFrameHeaderSize + 4 + bound);
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  zs->avail_in = static_cast<uInt>(message.size());
  zs->next_out = reinterpret_cast<Bytef*>(frame.data() + kFrameHeaderSize + 4);
  zs->avail_out = static_cast<uInt>(bound);
  int rc = deflate(zs, Z_FINISH);
  if (rc != Z_STREAM_END) throw ProtocolError("zlib compression failed: " + std::to_string(rc));
  bound = zs->total_out;
  std::size_t payload = 4 + bound;
  if (payload > limits.max_frame_bytes)
    throw ProtocolError(TooLarge("frame", payload, limits.max_frame_bytes));
  frame.resize(kFrameHeaderSize + payload);
  std::string head;
  head.push_back(static_cast<char>(kFlagZlib));
  PutUint32(head, static_cast<std::uint32_t>(payload));
  PutUint32(head, static_cast<std::uint32_t>(message.size()));
  std::memcpy(frame.data(), head.data(), head.size());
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
  if (h.flags == kFlagPlain && h.payload_size > limits.max_message_bytes)
    throw ProtocolError(TooLarge("message", h.payload_size, limits.max_message_bytes));
  if (h.flags == kFlagZlib && h.payload_size < 4)
    throw ProtocolError("malformed frame: compressed payload shorter than its length field");
  return h;
}

std::string DecodePayload(const FrameHeader& header, std::string_view payload,
                          const FrameLimits& limits, ZlibStreams* streams) {
  if (header.flags == kFlagPlain) return std::string(payload);
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  std::uint32_t declared = GetUint32(p);
  if (declared > limits.max_message_bytes)
    throw ProtocolError(TooLarge("decompressed message", declared, limits.max_message_bytes));
  // The output grows with what the stream really inflates to, up to the
  // declared length: a short payload claiming a large message costs little.
  std::size_t first = std::max<std::size_t>(64u << 10, payload.size() * 4);
  std::string out(std::min<std::size_t>(declared, first), '\0');
  ZlibStreams local;
  z_stream& zs = *static_cast<z_stream*>((streams ? streams : &local)->inflater());
  zs.next_in = const_cast<Bytef*>(p + 4);
  zs.avail_in = static_cast<uInt>(payload.size() - 4);
  std::size_t produced = 0;
  int rc = Z_OK;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() == declared) break;
      out.resize(std::min<std::size_t>(declared, out.size() * 2));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc != Z_OK) break;
  }
  if (rc == Z_OK && produced == declared) {
    // All declared bytes are there; the stream must end without another one.
    unsigned char extra;
    zs.next_out = &extra;
    zs.avail_out = 1;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0)
      throw ProtocolError("malformed frame: compressed message is longer than its declared " +
                          std::to_string(declared) + " bytes");
  }
  bool input_left = zs.avail_in != 0;
  if (rc != Z_STREAM_END)
    throw ProtocolError("malformed frame: bad zlib stream (" + std::to_string(rc) + ")");
  if (produced != declared || input_left)
    throw ProtocolError("malformed frame: compressed message does not match its declared length");
  return out;
}

}  // namespace remote
