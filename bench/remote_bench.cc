// Remote-call cost of the real brevant program, each figure next to the
// closest thing that does the same work without it, measured in the same run:
//
//  1. EchoString round trips on one connection against a plain TCP ping-pong,
//     and with the metrics on against off
//     of the same payload that deflates and inflates like the protocol does.
//  2. Many concurrent sessions doing EchoString calls: latency percentiles,
//     errors and the server's peak memory.
//  3. The server's peak memory growth while it handles one 64 MiB request,
//     as a multiple of the request.
//
//   bash bench/run.sh remote
//   build-bench/bin/remote_bench [sessions [calls]] [trips] [load] [memory]
#include <fcntl.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/brevant_client.h"
#include "remote/frame_codec.h"
#include "remote/json_document.h"
#include "remote/message_channel.h"
#include "remote/socket_io.h"

namespace {

using namespace bench;  // timing, machine state, the brevant program

constexpr std::size_t kCompressMoreThan = 1024;  // the server's threshold
constexpr int kRounds = 9;

// Text with the variety of real data (words, codes, amounts), so that
// deflate works about as hard as on real messages. Plain ASCII without
// quotes or backslashes: the JSON text holds it unescaped.
std::string Payload(std::size_t size, unsigned seed = 7) {
  static const char* const kWords[] = {
      "order",   "school", "class",    "copies", "paper",    "weekly", "term",    "station",
      "address", "street", "province", "county", "teacher",  "pupil",  "invoice", "discount",
      "paid",    "open",   "checked",  "remark", "delivery", "price",  "total",   "begin"};
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    switch (random() % 4) {
      case 0:
        out += std::to_string(random() % 100000);
        break;
      case 1:
        out += std::to_string(random() % 10000) + "." + std::to_string(1000 + random() % 9000);
        break;
      default:
        out += kWords[random() % std::size(kWords)];
    }
    out += random() % 8 == 0 ? ", " : " ";
  }
  out.resize(size);
  return out;
}

std::string EchoRequest(std::int64_t id, std::string_view value) {
  std::string text =
      "{\"id\":" + std::to_string(id) + ",\"method\":\"TServerMethods1.EchoString\",\"params\":[\"";
  text.append(value);
  text += "\"]}";
  return text;
}

// ---- The anchor: a plain framed ping-pong with the protocol's compression ----
//
// Frame: 4-byte body length, 4-byte message length, body. The body is the
// message deflated (libdeflate level 1, zlib format) when the message is
// longer than 1,024 bytes, else the message itself. Both ends use blocking
// sockets with TCP_NODELAY and read through a buffer, so a small frame costs
// one send and one receive.

void PutUint32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::uint32_t GetUint32(const char* p) {
  auto b = [&](int i) { return std::uint32_t{static_cast<unsigned char>(p[i])}; };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

class PlainConnection {
 public:
  explicit PlainConnection(int fd) : fd_(fd) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~PlainConnection() { ::close(fd_); }

  void Send(const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw std::runtime_error("send failed");
      data += r;
      n -= static_cast<std::size_t>(r);
    }
  }

  // Next frame; the body stays valid until the next call.
  std::string_view ReadFrame(std::uint32_t& message_size) {
    begin_ += last_;
    Fill(8);
    std::uint32_t body = GetUint32(buf_.data() + begin_);
    message_size = GetUint32(buf_.data() + begin_ + 4);
    begin_ += 8;
    Fill(body);
    last_ = body;
    return std::string_view(buf_.data() + begin_, body);
  }

 private:
  void Fill(std::size_t n) {
    if (end_ - begin_ >= n) return;
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() < std::max<std::size_t>(n, 64 << 10))
      buf_.resize(std::max<std::size_t>(n, 64 << 10));
    while (end_ < n) {
      ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw std::runtime_error("connection closed");
      end_ += static_cast<std::size_t>(r);
    }
  }

  int fd_;
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0, last_ = 0;
};

class DeflateCodec {
 public:
  DeflateCodec()
      : compressor_(libdeflate_alloc_compressor(remote::kDefaultCompressionLevel)),
        decompressor_(libdeflate_alloc_decompressor()) {}
  ~DeflateCodec() {
    libdeflate_free_compressor(compressor_);
    libdeflate_free_decompressor(decompressor_);
  }

  // The frame of `message`, valid until the next call.
  std::string_view Encode(std::string_view message) {
    std::size_t body = message.size();
    if (message.size() > kCompressMoreThan) {
      std::size_t bound = libdeflate_zlib_compress_bound(compressor_, message.size());
      Reserve(frame_, 8 + bound);
      body = libdeflate_zlib_compress(compressor_, message.data(), message.size(),
                                      frame_.data() + 8, bound);
      if (body == 0) throw std::runtime_error("deflate failed");
    } else {
      Reserve(frame_, 8 + body);
      std::memcpy(frame_.data() + 8, message.data(), body);
    }
    PutUint32(frame_.data(), static_cast<std::uint32_t>(body));
    PutUint32(frame_.data() + 4, static_cast<std::uint32_t>(message.size()));
    return std::string_view(frame_.data(), 8 + body);
  }

  // The message of a frame body, valid until the next call.
  std::string_view Decode(std::string_view body, std::uint32_t message_size) {
    if (message_size <= kCompressMoreThan) return body;
    Reserve(message_, message_size);
    std::size_t produced = 0;
    if (libdeflate_zlib_decompress(decompressor_, body.data(), body.size(), message_.data(),
                                   message_size, &produced) != LIBDEFLATE_SUCCESS ||
        produced != message_size)
      throw std::runtime_error("inflate failed");
    return std::string_view(message_.data(), message_size);
  }

 private:
  // Grows without touching the bytes again on every message.
  static void Reserve(std::string& s, std::size_t n) {
    if (s.size() < n) s.resize(n);
  }

  libdeflate_compressor* compressor_;
  libdeflate_decompressor* decompressor_;
  std::string frame_, message_;
};

// The anchor's server, in a child process: inflates each request and sends
// the message back deflated, one thread per connection.
pid_t StartPlainEcho(int port) {
  remote::Socket listener = remote::Listen("127.0.0.1", static_cast<std::uint16_t>(port));
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (;;) {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      PlainConnection c(fd);
      DeflateCodec codec;
      try {
        for (;;) {
          std::uint32_t size = 0;
          std::string_view body = c.ReadFrame(size);
          std::string_view frame = codec.Encode(codec.Decode(body, size));
          c.Send(frame.data(), frame.size());
        }
      } catch (...) {
      }
    }).detach();
  }
}

class PlainClient {
 public:
  explicit PlainClient(int port)
      : connection_(remote::Connect("127.0.0.1", static_cast<std::uint16_t>(port)).Release()) {}

  std::size_t RoundTrip(std::string_view payload) {
    std::string_view frame = codec_.Encode(payload);
    connection_.Send(frame.data(), frame.size());
    std::uint32_t size = 0;
    std::string_view body = connection_.ReadFrame(size);
    return codec_.Decode(body, size).size();
  }

 private:
  PlainConnection connection_;
  DeflateCodec codec_;
};

// ---- The brevant program ----

// A connection that speaks the protocol through the frame codec alone: the
// request text is written as it is, the answer parsed once. Shows the cost of
// the client library by difference.
class ChannelClient {
 public:
  explicit ChannelClient(int port)
      : channel_(remote::Connect("127.0.0.1", static_cast<std::uint16_t>(port)),
                 remote::FrameLimits{}, remote::ChannelTimeouts{-1, 60000, 60000}) {
    channel_.Write(R"({"hello":"Brevant","protocol":1})");
    auto hello = remote::JsonDocument::Parse(channel_.Read());
    if (!hello->complete() || !hello->root().Find("session"))
      throw std::runtime_error("handshake failed");
  }

  std::unique_ptr<remote::JsonDocument> Call(std::string_view request) {
    channel_.Write(request);
    return remote::JsonDocument::Parse(channel_.Read());
  }

 private:
  remote::MessageChannel channel_;
};

// ---- 1. Round trips on one connection ----

void RoundTrips(int plain_port, int brevant_port) {
  std::printf(
      "EchoString round trips on one connection, against a plain TCP ping-pong of the\n"
      "same payload (TCP_NODELAY at both ends) that deflates every message over 1,024 B\n"
      "with libdeflate level 1 (zlib format) and inflates it at the other end, like the\n"
      "protocol. Client and servers share one core (see main). Medians of %d rounds, the\n"
      "kinds taking turns within each round.\n",
      kRounds);
  std::string sample = Payload(16 << 10);
  std::size_t deflated = DeflateCodec().Encode(sample).size() - 8;
  std::printf(
      "The payload is text that deflates to 1/%.1f of its size. The EchoString request\n"
      "carries about 60 B of JSON besides the payload, its answer about 20 B.\n\n",
      static_cast<double>(sample.size()) / deflated);
  std::printf("%9s %9s %11s %13s %11s %8s %9s\n", "payload", "request", "anchor/s", "EchoString/s",
              "channel/s", "ratio", "channel");
  PlainClient plain(plain_port);
  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(brevant_port);
  brevant::Client client(o);
  ChannelClient channel(brevant_port);
  struct Size {
    std::size_t bytes;
    int count;
  };
  // About 50 ms per kind and round on an idle machine.
  for (Size size :
       {Size{16, 2000}, Size{900, 2000}, Size{1025, 1000}, Size{16 << 10, 200}, Size{1 << 20, 3}}) {
    std::string payload = Payload(size.bytes);
    nlohmann::json params = nlohmann::json::array({payload});
    std::string request = EchoRequest(1, payload);
    auto check = [&](std::size_t got) {
      if (got != payload.size()) {
        std::fprintf(stderr, "echo of %zu bytes came back with %zu\n", payload.size(), got);
        std::exit(1);
      }
    };
    auto run_plain = [&](int n) {
      for (int i = 0; i < n; ++i) check(plain.RoundTrip(payload));
    };
    auto run_client = [&](int n) {
      for (int i = 0; i < n; ++i)
        check(
            client.Call("TServerMethods1.EchoString", params).get_ref<const std::string&>().size());
    };
    auto run_channel = [&](int n) {
      for (int i = 0; i < n; ++i) {
        auto answer = channel.Call(request);
        auto result = answer->complete() ? answer->root().Find("result") : remote::JsonView();
        check(result.is_string() ? result.AsString().size() : 0);
      }
    };
    // Warm up, and check once that the text comes back intact.
    if (client.Call("TServerMethods1.EchoString", params) != payload) {
      std::fprintf(stderr, "EchoString changed a payload of %zu bytes\n", payload.size());
      std::exit(1);
    }
    int warm = std::max(1, size.count / 10);
    run_plain(warm);
    run_client(warm);
    run_channel(warm);
    // Short rounds, each kind first in turn, so that a burst of other work
    // on the machine slows all three kinds of a round rather than one.
    std::function<void(int)> kinds[3] = {run_plain, run_client, run_channel};
    std::vector<double> seconds[3], ratio, channel_ratio;
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        int kind = (round + k) % 3;
        auto t = Clock::now();
        kinds[kind](size.count);
        seconds[kind].push_back(Seconds(t) / size.count);
      }
      ratio.push_back(seconds[1].back() / seconds[0].back());
      channel_ratio.push_back(seconds[2].back() / seconds[0].back());
    }
    std::printf("%9zu %9zu %11.0f %13.0f %11.0f %7.2fx %8.2fx\n", size.bytes, request.size(),
                1 / Median(seconds[0]), 1 / Median(seconds[1]), 1 / Median(seconds[2]),
                Median(ratio), Median(channel_ratio));
  }
  std::printf(
      "\n  ratio: time per EchoString call through brevant::Client / time per anchor round\n"
      "         trip (median of the rounds' ratios; 1.00x would be free)\n"
      "  channel: the same request text written through remote::MessageChannel and the\n"
      "         answer parsed once, without the client library's JSON trees\n");
}

// ---- 1b. What the metrics cost ----

// EchoString round trips through the channel client against two servers, one
// with the metrics on and one without, taking turns.
void MetricsOverhead(int off_port, int on_port) {
  std::printf(
      "\nEchoString round trips on one connection to a server with [Metrics] ListenAddress\n"
      "set (every request counted: series, latency histogram, bytes, session gauges)\n"
      "against the same server without it. Medians of %d rounds, taking turns.\n",
      kRounds);
  std::printf("%9s %14s %14s %9s\n", "payload", "off calls/s", "on calls/s", "on/off");
  ChannelClient off(off_port), on(on_port);
  for (auto [bytes, count] : {std::pair<std::size_t, int>{16, 4000}, {900, 4000}, {16 << 10, 400}}) {
    std::string request = EchoRequest(1, Payload(bytes));
    auto run = [&](ChannelClient& c, int n) {
      for (int i = 0; i < n; ++i) {
        auto answer = c.Call(request);
        if (!answer->complete() || !answer->root().Find("result").is_string()) {
          std::fprintf(stderr, "EchoString failed\n");
          std::exit(1);
        }
      }
    };
    run(off, count / 10);
    run(on, count / 10);
    std::vector<double> t_off, t_on, ratio;
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        bool metrics = (round + k) % 2 == 1;
        auto t = Clock::now();
        run(metrics ? on : off, count);
        (metrics ? t_on : t_off).push_back(Seconds(t) / count);
      }
      ratio.push_back(t_on.back() / t_off.back());
    }
    std::printf("%9zu %14.0f %14.0f %8.3fx\n", bytes, 1 / Median(t_off), 1 / Median(t_on),
                Median(ratio));
  }
  std::printf("  on/off: time per call with metrics / without (1.000x: free)\n");
}

// ---- 2. Concurrent sessions ----

struct SessionLoad {
  double connect_ms = 0;
  double calls_s = 0;
  std::vector<double> latencies_us;
  int errors = 0;
};

// Each session is a brevant::Client on its own thread, as an application
// would hold it: 1,000 client threads on the same cores as the server, so
// their scheduling is part of every latency.
SessionLoad ClientThreads(const Brevant& b, int sessions, int calls) {
  SessionLoad load;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(sessions));
  std::atomic<int> errors{0};
  int ready = 0;
  bool go = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      std::unique_ptr<brevant::Client> c;
      try {
        brevant::ClientOptions o;
        o.port = static_cast<std::uint16_t>(b.port);
        c = std::make_unique<brevant::Client>(o);
      } catch (const std::exception&) {
        ++errors;
      }
      {
        std::unique_lock<std::mutex> lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      if (!c) return;
      auto& mine = latencies[static_cast<std::size_t>(s)];
      mine.reserve(static_cast<std::size_t>(calls));
      try {
        for (int i = 0; i < calls; ++i) {
          std::string text = "ping " + std::to_string(i);
          auto t0 = Clock::now();
          bool ok = c->Call("TServerMethods1.EchoString", {text}) == text;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (!ok) ++errors;
        }
      } catch (const std::exception&) {
        ++errors;
      }
    });
  }
  Clock::time_point connected;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready >= sessions; });
    connected = Clock::now();
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  load.calls_s = Seconds(connected);
  load.connect_ms = std::chrono::duration<double, std::milli>(connected - start).count();
  for (auto& v : latencies) load.latencies_us.insert(load.latencies_us.end(), v.begin(), v.end());
  load.errors = errors;
  return load;
}

// Sessions driven by one event loop per core, each loop owning a share of
// the connections and keeping one call in flight on every one of them. All
// sessions still wait on the server at once, but the client side costs a
// thread per core instead of 1,000 threads, so the latencies are mostly the
// server's. Each call is timed from its send to the arrival of its whole
// answer.
struct LoopSession {
  int fd = -1;
  int done = 0;
  std::string in;
  std::string frame;
  Clock::time_point sent;
};

unsigned LoopThreads() { return std::max(1u, std::min(std::thread::hardware_concurrency(), 4u)); }

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

std::string CallText(int call) { return "ping " + std::to_string(call); }

bool SendCall(LoopSession& s, const remote::FrameLimits& limits) {
  remote::EncodeFrame(EchoRequest(s.done + 1, CallText(s.done)), limits, s.frame);
  s.sent = Clock::now();
  return SendAll(s.fd, s.frame);
}

void DriveSessions(std::vector<LoopSession*> sessions, int calls, std::vector<double>& latencies,
                   std::atomic<int>& errors) {
  remote::FrameLimits limits;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::size_t active = 0;
  auto finish = [&](LoopSession& s, bool failed) {
    if (failed) ++errors;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    --active;
  };
  for (LoopSession* s : sessions) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = s;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &e);
    ++active;
    if (!SendCall(*s, limits)) finish(*s, true);
  }
  std::vector<epoll_event> events(256);
  char buf[16 << 10];
  while (active > 0) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // nothing for a minute: the rest count as failed
      errors += static_cast<int>(active);
      break;
    }
    for (int i = 0; i < n; ++i) {
      auto& s = *static_cast<LoopSession*>(events[i].data.ptr);
      ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        finish(s, true);
        continue;
      }
      auto arrived = Clock::now();
      s.in.append(buf, static_cast<std::size_t>(got));
      if (s.in.size() < remote::kFrameHeaderSize) continue;
      try {
        auto head =
            remote::ParseFrameHeader(reinterpret_cast<const unsigned char*>(s.in.data()), limits);
        std::size_t frame_size = remote::kFrameHeaderSize + head.payload_size;
        if (s.in.size() < frame_size) continue;
        std::string payload = s.in.substr(remote::kFrameHeaderSize, head.payload_size);
        s.in.erase(0, frame_size);
        auto answer = remote::JsonDocument::Parse(remote::DecodePayload(head, payload, limits));
        auto id = answer->complete() ? answer->root().Find("id") : remote::JsonView();
        auto result = answer->complete() ? answer->root().Find("result") : remote::JsonView();
        if (id.AsInt64() != s.done + 1 || !result.is_string() ||
            result.AsString() != CallText(s.done)) {
          finish(s, true);
          continue;
        }
      } catch (const std::exception&) {
        finish(s, true);
        continue;
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(arrived - s.sent).count());
      if (++s.done == calls) {
        finish(s, false);
      } else if (!SendCall(s, limits)) {
        finish(s, true);
      }
    }
  }
  ::close(ep);
}

SessionLoad EventLoops(const Brevant& b, int sessions, int calls) {
  SessionLoad load;
  std::vector<LoopSession> all(static_cast<std::size_t>(sessions));
  remote::FrameLimits limits;
  auto start = Clock::now();
  for (auto& s : all) {
    try {
      remote::Socket socket = remote::Connect("127.0.0.1", static_cast<std::uint16_t>(b.port));
      std::string hello = remote::EncodeFrame(R"({"hello":"Brevant","protocol":1})", limits);
      socket.WriteAll(hello.data(), hello.size(), 10000);
      unsigned char head[remote::kFrameHeaderSize];
      socket.ReadExact(head, sizeof head, 10000, 10000);
      std::string answer(remote::ParseFrameHeader(head, limits).payload_size, '\0');
      socket.ReadExact(answer.data(), answer.size(), 10000, 10000);
      ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
      s.fd = socket.Release();
    } catch (const std::exception&) {
      ++load.errors;
    }
  }
  load.connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  unsigned loops = LoopThreads();
  std::vector<std::vector<LoopSession*>> shares(loops);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].fd >= 0) shares[i % loops].push_back(&all[i]);
  std::vector<std::vector<double>> latencies(loops);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  auto go = Clock::now();
  for (unsigned i = 0; i < loops; ++i)
    threads.emplace_back([&, i] {
      latencies[i].reserve(shares[i].size() * static_cast<std::size_t>(calls));
      DriveSessions(shares[i], calls, latencies[i], errors);
    });
  for (auto& t : threads) t.join();
  load.calls_s = Seconds(go);
  for (auto& s : all)
    if (s.fd >= 0) ::close(s.fd);
  for (auto& v : latencies) load.latencies_us.insert(load.latencies_us.end(), v.begin(), v.end());
  load.errors += errors;
  return load;
}

// Runs the load `runs` times with each driver, each time on a fresh server
// (a server keeps thread stacks and heap it used, which would hide the next
// run's peak), the drivers taking turns.
void ConcurrentSessions(int sessions, int calls, int runs) {
  std::printf(
      "\n%d concurrent sessions x %d EchoString calls, %d runs per driver, a fresh server\n"
      "each. Connect: until every session has done its handshake. Latency of every call\n"
      "from its send to its whole answer; target: p99 below 50 ms. Server RSS: before the\n"
      "sessions -> peak while they ran.\n\n",
      sessions, calls, runs);
  std::printf("  %-14s %8s %9s %8s %8s %8s %7s  %s\n", "driver", "connect", "calls/s", "p50", "p99",
              "max", "errors", "server RSS");
  struct Driver {
    const char* name;
    SessionLoad (*load)(const Brevant&, int, int);
  } drivers[] = {{"event loops", EventLoops}, {"client threads", ClientThreads}};
  std::vector<double> p99[2];
  for (int run = 0; run < runs; ++run) {
    for (int d = 0; d < 2; ++d) {
      // Every session comes from 127.0.0.1: lift the connection caps.
      Brevant b = StartBrevant("MaxConnections=0\nMaxConnectionsPerAddress=0\n");
      long rss = RssKiB(b.pid);
      bool reset = ResetPeak(b.pid);
      SessionLoad load = drivers[d].load(b, sessions, calls);
      long peak = PeakRssKiB(b.pid);
      int exit_code = StopBrevant(b);
      auto& v = load.latencies_us;
      std::sort(v.begin(), v.end());
      auto ms = [&](double p) {
        return v.empty() ? 0.0
                         : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))] / 1e3;
      };
      p99[d].push_back(ms(0.99));
      std::printf("  %-14s %5.0f ms %9.0f %5.1f ms %5.1f ms %5.0f ms %7d  %.1f -> %.1f MiB%s%s\n",
                  drivers[d].name, load.connect_ms, v.size() / load.calls_s, ms(0.50), ms(0.99),
                  v.empty() ? 0.0 : v.back() / 1e3, load.errors, rss / 1024.0, peak / 1024.0,
                  reset ? "" : " (peak not reset)",
                  exit_code == 0 ? "" : " ** brevant did not exit cleanly on SIGTERM **");
    }
  }
  std::printf("\n  median p99: %.1f ms with event loops, %.1f ms with client threads\n",
              Median(p99[0]), Median(p99[1]));
  std::printf(
      "  event loops: %u client threads, each owning a share of the sessions and keeping a\n"
      "  call in flight on every one; client threads: one brevant::Client per thread.\n",
      LoopThreads());
}

// ---- 3. Server memory for one large request ----

// Sends one request on a new session of a fresh server and reports how far the
// server's resident memory rose above where it stood before the request.
void LargeRequest(const char* what, const std::string& request,
                  const std::function<bool(remote::JsonView)>& answer_ok) {
  // Room for the request and its answer above the default 64 MiB limits.
  Brevant b = StartBrevant("MaxMessageBytes=134217728\nMaxFrameBytes=134217728\n");
  ChannelClient channel(b.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rss = RssKiB(b.pid);
  bool reset = ResetPeak(b.pid);
  auto t = Clock::now();
  auto answer = channel.Call(request);
  double s = Seconds(t);
  bool ok = answer->complete() && answer_ok(answer->root());
  long peak = PeakRssKiB(b.pid);
  answer.reset();
  // The server may free the request after its answer is on the way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double growth = (peak - rss) * 1024.0;
  std::printf("  %s\n", what);
  std::printf(
      "    server RSS %.1f MiB before, peak %.1f MiB%s, after %.1f MiB; round trip %.2f s\n",
      rss / 1024.0, peak / 1024.0, reset ? "" : " (peak not reset)", RssKiB(b.pid) / 1024.0, s);
  std::printf("    peak growth %.1f MiB = %.2fx the message%s\n", growth / (1 << 20),
              growth / static_cast<double>(request.size()), ok ? "" : "  ** UNEXPECTED ANSWER **");
  StopBrevant(b);
}

void LargeRequests() {
  constexpr std::size_t kSize = 64u << 20;
  std::printf(
      "\nServer memory for one 64 MiB request (a fresh server each; the peak is reset just\n"
      "before the request through /proc/<pid>/clear_refs)\n");
  {
    std::string prefix = EchoRequest(1, "");
    std::string value = Payload(kSize - prefix.size(), 11);
    std::string request = EchoRequest(1, value);
    LargeRequest(("EchoString of a string of " + std::to_string(value.size()) + " B; message of " +
                  std::to_string(request.size()) + " B")
                     .c_str(),
                 request, [&](remote::JsonView a) {
                   auto r = a.Find("result");
                   return r.is_string() && r.AsString() == value;
                 });
  }
  // Arrays of tiny values: the server must parse all of the text before it
  // can tell that the argument is of the wrong kind, and each value takes
  // index entries. One-digit numbers are the densest values (2 bytes of text,
  // one 4-byte entry); empty strings take the most index per byte (3 bytes,
  // two entries). Random digits keep the stream as compressible as real data.
  auto refused = [](remote::JsonView a) {
    auto c = a.Find("error").Find("class");
    return c.is_string() && c.AsString() == "EArgumentError";
  };
  std::mt19937 random(3);
  for (bool digits : {true, false}) {
    std::string request = R"({"id":1,"method":"TServerMethods1.EchoString","params":[[)";
    request.reserve(kSize + 16);
    std::size_t values = 0;
    while (request.size() + 8 < kSize) {
      if (digits)
        request += static_cast<char>('0' + random() % 10);
      else
        request += "\"\"";
      request += ',';
      ++values;
    }
    request += digits ? "0]]}" : "\"\"]]}";
    ++values;
    LargeRequest(("EchoString of an array of " + std::to_string(values) +
                  (digits ? " one-digit numbers" : " empty strings") +
                  ", refused after parsing; message of " + std::to_string(request.size()) + " B")
                     .c_str(),
                 request, refused);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int numbers[2] = {1000, 50};  // sessions, calls per session
  int given = 0;
  std::set<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0])) && given < 2) {
      numbers[given++] = std::atoi(argv[i]);
    } else if (arg == "trips" || arg == "load" || arg == "memory") {
      parts.insert(arg);
    } else {
      std::fprintf(stderr, "usage: %s [sessions [calls]] [trips] [load] [memory]\n", argv[0]);
      return 2;
    }
  }
  auto run = [&](const char* part) { return parts.empty() || parts.count(part) > 0; };
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("%u CPUs, %.0f%% busy with other work in the second before the start\n\n",
              std::thread::hardware_concurrency(), BusyPercent());
  if (run("trips")) {
    // One connection's ping-pong keeps one core busy at a time. On a virtual
    // machine a wake-up across cores costs tens of microseconds, so whether
    // the scheduler happens to put the two ends on one core or on two would
    // decide the figures (and it differs from run to run). The client and both
    // servers share one core here, so what is measured is the work itself.
    cpu_set_t all, one;
    ::sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    ::sched_setaffinity(0, sizeof one, &one);  // the servers inherit it
    int plain_port = FreePort();
    pid_t plain = StartPlainEcho(plain_port);
    Brevant b = StartBrevant();
    RoundTrips(plain_port, b.port);
    ::kill(plain, SIGKILL);
    ::waitpid(plain, nullptr, 0);
    Brevant counted = StartBrevant("[Metrics]\nListenAddress=127.0.0.1:" +
                                   std::to_string(FreePort()) + "\n");
    MetricsOverhead(b.port, counted.port);
    StopBrevant(counted);
    StopBrevant(b);
    ::sched_setaffinity(0, sizeof all, &all);
  }
  if (run("load")) ConcurrentSessions(numbers[0], numbers[1], 5);
  if (run("memory")) LargeRequests();
  return 0;
}
