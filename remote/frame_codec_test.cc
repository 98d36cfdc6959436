/*
 * Tests frame encoding and decoding on byte strings and over a socket pair. RoundTrip runs
 * EncodeFrame, ParseFrameHeader and DecodePayload in the order a receiver uses them. The system
 * zlib both checks that compressed frames are ordinary zlib streams and builds hand-made payloads
 * whose declared length can lie. Global operator new is replaced here, so LargestAllocation can
 * measure the biggest single allocation a call makes on the current thread. This proves a claimed
 * length alone does not drive memory use.
 */
#include "remote/frame_codec.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>

#include "remote/message_channel.h"

// The largest single allocation the current thread made while tracking.
namespace {
// Thread-local, so allocations by other threads, such as the writer thread below, are not counted.
thread_local bool t_track_allocations = false;
thread_local std::size_t t_largest_allocation = 0;
}  // namespace

// This replaces the global operator new. malloc(0) may return null, so a zero-byte request asks
// for 1 byte.
void* operator new(std::size_t n) {
  if (t_track_allocations) t_largest_allocation = std::max(t_largest_allocation, n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// These frees pair with the malloc in operator new above; both delete forms are replaced together.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace remote {
namespace {

// Resets the maximum, tracks only while f runs, and stops tracking before rethrowing. Allocations
// made by gtest after a failure are therefore not counted.
template <typename F>
std::size_t LargestAllocation(F&& f) {
  t_largest_allocation = 0;
  t_track_allocations = true;
  try {
    f();
  } catch (...) {
    t_track_allocations = false;
    throw;
  }
  t_track_allocations = false;
  return t_largest_allocation;
}

std::string RoundTrip(const std::string& message, const FrameLimits& limits, uint8_t* flags) {
  std::string frame = EncodeFrame(message, limits);
  FrameHeader h = ParseFrameHeader(reinterpret_cast<const unsigned char*>(frame.data()), limits);
  *flags = h.flags;
  // The header must give exactly the number of bytes that follow it.
  EXPECT_EQ(h.payload_size, frame.size() - kFrameHeaderSize);
  return DecodePayload(h, frame.substr(kFrameHeaderSize), limits);
}

// What we send must be an ordinary zlib stream that any zlib reader inflates.
std::string InflateWithZlib(const std::string& frame) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  // The declared length sits at bytes 5..8, just past the 5-byte header. The zlib stream starts at
  // byte 9.
  std::size_t declared = (std::size_t{p[5]} << 24) | (p[6] << 16) | (p[7] << 8) | p[8];
  std::string out(declared, '\0');
  // uncompress rewrites out_size with the number of bytes it actually produced.
  uLongf out_size = declared;
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size, p + 9, frame.size() - 9);
  EXPECT_EQ(rc, Z_OK);
  out.resize(out_size);
  return out;
}

// The cases bracket the default threshold of 1024: 1024 bytes stays plain and 1025 is compressed.
TEST(FrameCodec, CompressesOnlyMessagesLongerThanTheThreshold) {
  FrameLimits limits;
  struct Case {
    std::size_t size;
    uint8_t flags;
  } cases[] = {{0, kFlagPlain},
               {1, kFlagPlain},
               {1024, kFlagPlain},
               {1025, kFlagZlib},
               {1 << 20, kFlagZlib}};
  for (const auto& c : cases) {
    std::string message(c.size, 'x');
    // Every seventh character gets a letter, so the message is not a single repeated byte.
    for (std::size_t i = 0; i < message.size(); i += 7)
      message[i] = static_cast<char>('a' + i % 26);
    // 0xFF is not a valid flags byte, so a RoundTrip that never set flags would be caught.
    uint8_t flags = 0xFF;
    EXPECT_EQ(RoundTrip(message, limits, &flags), message) << c.size;
    EXPECT_EQ(flags, c.flags) << c.size;
  }
}

// About 300000 bytes of repetitive rows must shrink below a third of their size at both levels,
// and the system zlib must inflate them.
TEST(FrameCodec, CompressedFramesAreZlibStreamsAtEveryLevel) {
  std::string message;
  for (int i = 0; message.size() < 300000; ++i)
    message += "[\"2014030100010001" + std::to_string(i) + "\"," + std::to_string(i % 97) +
               ",\"3571.7900\"],";
  for (int level : {kDefaultCompressionLevel, kSlowLinkCompressionLevel}) {
    std::string frame;
    EncodeFrame(message, FrameLimits{}, frame, level);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), kFlagZlib);
    EXPECT_LT(frame.size(), message.size() / 3) << level;
    EXPECT_EQ(InflateWithZlib(frame), message) << level;
  }
}

TEST(FrameCodec, PlainFrameIsHeaderAndText) {
  std::string frame = EncodeFrame("{\"id\":1}", FrameLimits{});
  // The 8-byte text gives flags 00, then length 00 00 00 08, then the text: 13 bytes. The length
  // is passed explicitly because the literal holds NUL bytes.
  EXPECT_EQ(frame, std::string("\x00\x00\x00\x00\x08{\"id\":1}", 13));
}

// Builds a 5-byte header with the size in big-endian order, like the codec.
std::string Header(uint8_t flags, uint32_t size) {
  std::string h(1, static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>(size >> shift));
  return h;
}

// With a frame limit of 1000 and a message limit of 500, a plain frame of 501 bytes passes the
// frame check but not the message check. A zlib frame of 3 bytes cannot hold its 4-byte length.
TEST(FrameCodec, RejectsBadHeaders) {
  FrameLimits limits;
  limits.max_frame_bytes = 1000;
  limits.max_message_bytes = 500;
  struct Case {
    std::string header;
    const char* why;
  } cases[] = {
      {Header(0x02, 10), "unknown flags"},
      {Header(kFlagPlain, 1001), "frame over the limit"},
      {Header(kFlagPlain, 501), "plain message over the limit"},
      {Header(kFlagZlib, 3), "compressed payload without its length"},
  };
  for (const auto& c : cases)
    EXPECT_THROW(ParseFrameHeader(reinterpret_cast<const unsigned char*>(c.header.data()), limits),
                 ProtocolError)
        << c.why;
}

// Compresses with the system zlib and prefixes any declared length, true or false.
std::string Compressed(const std::string& text, uint32_t declared) {
  uLongf bound = compressBound(text.size());
  std::string z(bound, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &bound, reinterpret_cast<const Bytef*>(text.data()),
           text.size());
  z.resize(bound);
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8)
    payload.push_back(static_cast<char>(declared >> shift));
  return payload + z;
}

TEST(FrameCodec, RefusesDecompressionBombsAndLies) {
  FrameLimits limits;
  limits.max_message_bytes = 1 << 20;
  FrameHeader h{kFlagZlib, 0};
  std::string bomb(64 << 20, '\0');  // 64 MiB of zeros compress to ~64 KiB
  // Declares the truth: refused before inflating.
  std::string honest = Compressed(bomb, static_cast<uint32_t>(bomb.size()));
  // The 64 MiB declared length is over the 1 MiB limit, so the payload is refused before anything
  // is inflated.
  h.payload_size = static_cast<uint32_t>(honest.size());
  EXPECT_THROW(DecodePayload(h, honest, limits), ProtocolError);
  // Declares a small size: inflating stops at the declared size.
  std::string liar = Compressed(bomb, 1000);
  h.payload_size = static_cast<uint32_t>(liar.size());
  // The output buffer is only 1000 bytes, so inflating stops there with an error.
  EXPECT_THROW(DecodePayload(h, liar, limits), ProtocolError);
  // Declares more than the stream holds.
  std::string short_stream = Compressed("hello", 6);
  // "hello" inflates to 5 bytes against 6 declared, so the produced length does not match.
  EXPECT_THROW(DecodePayload(h, short_stream, limits), ProtocolError);
  // Not zlib at all, and a truncated stream.
  EXPECT_THROW(DecodePayload(h, std::string("\0\0\0\x05garbage", 11), limits), ProtocolError);
  // Trailing bytes after the stream.
  EXPECT_THROW(DecodePayload(h, Compressed("hello", 5) + "x", limits), ProtocolError);
  // A declared length no deflate stream of this size can reach is refused
  // before anything is allocated or inflated.
  try {
    // 900000 is under the 1 MiB limit, but a payload of a few dozen bytes allows at most tens of
    // thousands (36 × 1032 + 1024 = 38176 for 40 bytes), so the ratio check refuses it.
    DecodePayload(h, Compressed("hello", 900000), limits);
    ADD_FAILURE() << "accepted";
  } catch (const ProtocolError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot hold"), std::string::npos) << e.what();
  }
  std::string good = Compressed(std::string(5000, 'q'), 5000);
  EXPECT_EQ(DecodePayload(h, good, limits), std::string(5000, 'q'));
  // Dropping the last 4 bytes cuts off the stream's Adler-32 trailer, leaving it truncated.
  EXPECT_THROW(DecodePayload(h, good.substr(0, good.size() - 4), limits), ProtocolError);
}

// A peer that only claims a large message must not make the receiver
// allocate it: memory follows the bytes that actually arrive or inflate.
TEST(FrameCodec, AClaimedLengthAloneAllocatesNothingLarge) {
  FrameLimits limits;  // default limits: hundreds of MiB
  // 200 MiB is under the default 256 MiB limits, so only the ratio check can stop the declared
  // length here.
  const std::uint32_t claimed = 200u << 20;
  std::string liar = Compressed("{}", claimed);
  FrameHeader h{kFlagZlib, static_cast<std::uint32_t>(liar.size())};
  std::size_t largest =
      LargestAllocation([&] { EXPECT_THROW(DecodePayload(h, liar, limits), ProtocolError); });
  EXPECT_LT(largest, 1u << 20);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket peer(fds[1]);
  MessageChannel channel(Socket(fds[0]), limits, ChannelTimeouts{1000, 1000, 1000});
  // A plain frame that claims 200 MiB but carries 6 bytes. Shutting down the write side makes the
  // read end before the frame is complete.
  std::string bare = Header(kFlagPlain, claimed) + "{\"id\":";
  peer.WriteAll(bare.data(), bare.size(), 1000);
  ::shutdown(peer.fd(), SHUT_WR);
  largest = LargestAllocation([&] { EXPECT_THROW(channel.Read(), ConnectionClosed); });
  EXPECT_LT(largest, 1u << 20);

  // Large messages that do arrive still come through whole.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The first limit set is compress_more_than, which becomes the largest size_t, so the sender
  // never compresses and the 3 MiB message goes plain.
  MessageChannel sender(Socket(fds[1]), FrameLimits{static_cast<std::size_t>(-1)},
                        ChannelTimeouts{1000, 1000, 5000});
  MessageChannel receiver(Socket(fds[0]), limits, ChannelTimeouts{5000, 5000, 5000});
  std::string big(3 << 20, 'p');
  for (std::size_t i = 0; i < big.size(); i += 13) big[i] = static_cast<char>('a' + i % 26);
  // Written on its own thread, so a write that blocks once the socket buffer fills does not stall
  // the read below.
  std::thread writer([&] { sender.Write(big); });
  EXPECT_EQ(receiver.Read(), big);
  writer.join();
  // The same 3 MiB message, compressed with an honest length, must also decode whole under the
  // default limits.
  std::string packed = Compressed(big, static_cast<std::uint32_t>(big.size()));
  EXPECT_EQ(DecodePayload(FrameHeader{kFlagZlib, static_cast<std::uint32_t>(packed.size())}, packed,
                          limits),
            big);
}

TEST(FrameCodec, RefusesToEncodeOversizedMessages) {
  FrameLimits limits;
  limits.max_message_bytes = 100;
  // 101 bytes is one past the 100-byte message limit.
  EXPECT_THROW(EncodeFrame(std::string(101, 'a'), limits), ProtocolError);
}

}  // namespace
}  // namespace remote
