// Framed message I/O over a Socket.
#include "remote/message_channel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "remote/json_document.h"
#include "remote/metrics.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

// Frames up to this size go through the read buffer; larger payloads are read
// into their own buffer.
constexpr std::size_t kReadChunk = 16u << 10;
// The read buffer starts this small, so that an idle connection costs little.
constexpr std::size_t kFirstReadBuffer = 4u << 10;
// A message this large is worth compressing harder when the peer is slow.
constexpr std::size_t kSlowLinkMessageBytes = 64u << 10;
// Unsent bytes in the socket beyond which the peer counts as slow.
constexpr int kSlowLinkBacklogBytes = 512 << 10;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void CountReceived(std::size_t payload, std::size_t text) {
  if (Metrics* m = Metrics::IfEnabled()) {
    m->received_wire_bytes.fetch_add(payload + kFrameHeaderSize, std::memory_order_relaxed);
    m->received_text_bytes.fetch_add(text, std::memory_order_relaxed);
  }
}

void CountSent(std::size_t text, std::size_t payload) {
  if (Metrics* m = Metrics::IfEnabled()) {
    m->sent_wire_bytes.fetch_add(payload + kFrameHeaderSize, std::memory_order_relaxed);
    m->sent_text_bytes.fetch_add(text, std::memory_order_relaxed);
  }
}

}  // namespace

void MessageChannel::Fill(std::size_t n, int first_byte_timeout_ms, bool frame_started) {
  if (in_end_ - in_begin_ >= n) return;
  if (in_begin_ > 0) {  // keep the unread bytes at the front
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  if (in_.size() < std::max(n, kFirstReadBuffer)) in_.resize(std::max(n, kFirstReadBuffer));
  // The deadline is taken when a wait inside a frame first needs it; most
  // frames arrive whole in one receive.
  Clock::time_point deadline{};
  bool started = frame_started || in_end_ > 0;
  while (in_end_ < n) {
    int wait = first_byte_timeout_ms;
    if (started) {
      if (deadline == Clock::time_point{})
        deadline = Clock::now() + std::chrono::milliseconds(timeouts_.frame_read_ms);
      wait = RemainingMs(deadline);
    }
    std::size_t got;
    try {
      got = socket_.ReadSome(in_.data() + in_end_, in_.size() - in_end_, wait);
    } catch (const ConnectionClosed& e) {
      if (started && std::strstr(e.what(), "time limit"))
        throw ConnectionClosed("the rest of a message did not arrive in time");
      throw;
    }
    started = true;
    in_end_ += got;
  }
}

std::string MessageChannel::Read(int first_byte_timeout_ms, const FrameLimits& limits) {
  std::string owned;
  std::string_view text = ReadBorrowed(first_byte_timeout_ms, limits, owned);
  if (text.data() != owned.data()) owned.assign(text);
  return owned;
}

std::string_view MessageChannel::ReadBorrowed(int first_byte_timeout_ms, const FrameLimits& limits,
                                              std::string& owned) {
  // The message before this one has been handled: give its memory back.
  if (owned.capacity() > kUncountedMessageBytes) {
    std::string().swap(owned);
  } else {
    owned.clear();
  }
  answer_allowance_.store(0);
  read_hold_.Release();
  Fill(kFrameHeaderSize, first_byte_timeout_ms, false);
  const auto* head = reinterpret_cast<const unsigned char*>(in_.data() + in_begin_);
  FrameHeader h = ParseFrameHeader(head, limits);
  in_begin_ += kFrameHeaderSize;
  std::size_t buffered = in_end_ - in_begin_;
  std::size_t declared = 0;
  if (h.flags == kFlagZlib) {
    // Refuse a declared length that the limit or the payload size rules out
    // before reading the payload.
    Fill(4, 0, true);
    declared = CheckDeclaredLength(reinterpret_cast<const unsigned char*>(in_.data() + in_begin_),
                                   h.payload_size, limits);
    buffered = in_end_ - in_begin_;
  }
  const bool small = h.payload_size <= buffered || h.payload_size <= kReadChunk;
  if (budget_) {
    // What this message will occupy: its payload when read into a buffer of
    // its own, and its inflated text.
    std::size_t need = (small ? 0 : h.payload_size) + declared;
    if (need > kUncountedMessageBytes) {
      // The answer is paid for in advance, as large again as the request:
      // requests that all arrive at once must not each add an answer on
      // top of the budget.
      need = std::min(2 * need, std::max(need, budget_->limit()));
      auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.frame_read_ms);
      try {
        budget_->Reserve(need, deadline);
      } catch (const MessageBudgetExhausted&) {
        // The sender still gets the reason: its message is read to the end
        // without being kept, so that its sending does not fail first.
        Discard(h.payload_size,
                Clock::now() + std::chrono::milliseconds(timeouts_.frame_read_ms));
        throw;
      }
      read_hold_ = BudgetHold(budget_, need);
      answer_allowance_.store(need);
    }
  }
  std::string payload;
  if (small) {
    Fill(h.payload_size, 0, true);
    std::string_view bytes(in_.data() + in_begin_, h.payload_size);
    in_begin_ += h.payload_size;
    if (h.flags == kFlagPlain) {
      CountReceived(h.payload_size, h.payload_size);
      return bytes;  // stays valid until the next read
    }
    payload.reserve(bytes.size() + kJsonTextSlack);
    payload.assign(bytes);
  } else {
    // Large: take what is buffered, then read into the payload itself, its
    // buffer growing with what arrives.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.frame_read_ms);
    payload.assign(in_.data() + in_begin_, buffered);
    in_begin_ = in_end_ = 0;
    while (payload.size() < h.payload_size) {
      std::size_t have = payload.size();
      std::size_t step =
          std::min<std::size_t>(h.payload_size - have, std::max<std::size_t>(kReadChunk, have));
      // The last step leaves room for parsing the text in place.
      if (have + step == h.payload_size) payload.reserve(h.payload_size + kJsonTextSlack);
      payload.resize(have + step);
      socket_.ReadExactUntil(payload.data() + have, step, deadline);
    }
  }
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  owned = DecodePayload(h, std::move(payload), limits);
  CountReceived(h.payload_size, owned.size());
  return owned;
}

BudgetHold MessageChannel::Charge(std::size_t bytes) {
  if (!budget_ || bytes <= kUncountedMessageBytes) return {};
  // What the request read last reserved for its answer is used first; the
  // request's own memory is mostly freed by the time its answer is written.
  std::size_t covered = 0;
  std::size_t left = answer_allowance_.load();
  do covered = std::min(left, bytes);
  while (!answer_allowance_.compare_exchange_weak(left, left - covered));
  if (covered == bytes) return {};
  budget_->Charge(bytes - covered);
  return BudgetHold(budget_, bytes - covered);
}

void MessageChannel::Discard(std::size_t n, Clock::time_point deadline) {
  std::size_t buffered = std::min(n, in_end_ - in_begin_);
  in_begin_ += buffered;
  n -= buffered;
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  char sink[64 << 10];
  while (n > 0) {
    std::size_t step = std::min(n, sizeof sink);
    socket_.ReadExactUntil(sink, step, deadline);
    n -= step;
  }
}

void MessageChannel::Write(std::string_view message) {
  std::lock_guard<std::mutex> lock(write_mu_);
  // The text exists already; counting it (and its frame below) while it is
  // written makes the next large requests wait for it.
  BudgetHold text_hold = Charge(message.size());
  int level = kDefaultCompressionLevel;
  if (message.size() >= kSlowLinkMessageBytes) {
    int unsent = 0;
    if (::ioctl(socket_.fd(), SIOCOUTQ, &unsent) == 0 && unsent > kSlowLinkBacklogBytes)
      level = kSlowLinkCompressionLevel;
  }
  if (message.size() <= limits_.compress_more_than && message.size() <= limits_.max_frame_bytes &&
      message.size() <= limits_.max_message_bytes) {
    // A plain frame: header and text go out together without copying the text.
    unsigned char head[kFrameHeaderSize] = {kFlagPlain,
                                            static_cast<unsigned char>(message.size() >> 24),
                                            static_cast<unsigned char>(message.size() >> 16),
                                            static_cast<unsigned char>(message.size() >> 8),
                                            static_cast<unsigned char>(message.size())};
    socket_.WriteAll(head, sizeof head, message.data(), message.size(), timeouts_.write_ms);
    CountSent(message.size(), message.size());
    return;
  }
  EncodeFrame(message, limits_, frame_, level);
  BudgetHold frame_hold = Charge(frame_.size());
  socket_.WriteAll(frame_.data(), frame_.size(), timeouts_.write_ms);
  CountSent(message.size(), frame_.size() - kFrameHeaderSize);
  // Do not keep a huge buffer for the small messages that follow.
  if (frame_.capacity() > (4u << 20)) std::string().swap(frame_);
}

}  // namespace remote
