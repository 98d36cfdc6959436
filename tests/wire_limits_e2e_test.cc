// What a hostile or careless client can put on the wire, against the real
// brevant program: huge and deep messages cost bounded memory, values the
// kinds cannot hold fail one request only, and error texts stay short.
//
// Frames are built here by hand (with zlib, not the server's codec) so that
// a fault shared by the server and the client library cannot hide itself.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "remote/socket_io.h"
#include "tests/server_process.h"

namespace {

using nlohmann::json;
using testing_support::FreePort;
using testing_support::ServerProcess;

constexpr int kReadTimeoutMs = 60000;
constexpr int kCloseTimeoutMs = 3000;
constexpr std::size_t kMiB = std::size_t{1} << 20;

void PutBigEndian32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The compressed payload (declared length, then a zlib stream) of
// prefix + unit * count + suffix, built a chunk at a time so that this
// process never holds the inflated text.
std::string CompressedPayload(std::string_view prefix, std::string_view unit, std::size_t count,
                              std::string_view suffix) {
  const std::uint64_t total = prefix.size() + unit.size() * count + suffix.size();
  EXPECT_LE(total, UINT32_MAX);
  std::string payload;
  PutBigEndian32(payload, static_cast<std::uint32_t>(total));
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  char out[1 << 16];
  auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, flush);
      payload.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  feed(prefix, Z_NO_FLUSH);
  const std::size_t units_per_chunk = std::max<std::size_t>(1, (1 << 20) / unit.size());
  std::string chunk;
  for (std::size_t i = 0; i < units_per_chunk; ++i) chunk.append(unit);
  for (std::size_t left = count; left > 0;) {
    std::size_t n = std::min(left, units_per_chunk);
    feed(std::string_view(chunk).substr(0, n * unit.size()), Z_NO_FLUSH);
    left -= n;
  }
  feed(suffix, Z_FINISH);
  deflateEnd(&z);
  return payload;
}

std::string Frame(std::uint8_t flags, std::string_view payload) {
  std::string frame(1, static_cast<char>(flags));
  PutBigEndian32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

// A connection that speaks the protocol by hand.
class WireClient {
 public:
  explicit WireClient(int port)
      : socket_(remote::Connect("127.0.0.1", static_cast<std::uint16_t>(port))) {}

  // False when the server had already closed the connection.
  bool Send(const std::string& frame) {
    try {
      socket_.WriteAll(frame.data(), frame.size(), kReadTimeoutMs);
      return true;
    } catch (const remote::ConnectionClosed&) {
      return false;
    }
  }
  bool SendText(std::string_view text) { return Send(Frame(0x00, text)); }

  // The next message, or nullopt once the server has closed the connection
  // (or sent nothing within timeout_ms).
  std::optional<json> Read(int timeout_ms = kReadTimeoutMs) {
    try {
      unsigned char header[5];
      socket_.ReadExact(header, sizeof header, timeout_ms, kReadTimeoutMs);
      std::uint32_t size = std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 |
                           std::uint32_t{header[3]} << 8 | header[4];
      std::string payload(size, '\0');
      socket_.ReadExact(payload.data(), size, kReadTimeoutMs, kReadTimeoutMs);
      if (header[0] == 0x01) {
        const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
        uLongf declared = uLongf{p[0]} << 24 | uLongf{p[1]} << 16 | uLongf{p[2]} << 8 | p[3];
        std::string text(declared, '\0');
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &declared, p + 4, size - 4),
                  Z_OK);
        payload = std::move(text);
      } else {
        EXPECT_EQ(header[0], 0x00);
      }
      last_message_bytes_ = payload.size();
      return json::parse(payload);  // also rejects text that is not UTF-8
    } catch (const remote::ConnectionClosed&) {
      return std::nullopt;
    }
  }

  void Hello() {
    ASSERT_TRUE(SendText(R"({"hello":"Brevant","protocol":1})"));
    auto answer = Read();
    ASSERT_TRUE(answer && answer->contains("session")) << (answer ? answer->dump() : "closed");
  }

  // An EchoString round trip on this connection.
  void ExpectEcho(const std::string& text, int id = 900) {
    json request = {{"id", id}, {"method", "TServerMethods1.EchoString"}, {"params", {text}}};
    ASSERT_TRUE(SendText(request.dump()));
    auto answer = Read();
    ASSERT_TRUE(answer) << "connection closed";
    EXPECT_EQ(*answer, json({{"id", id}, {"result", text}}));
  }

  std::size_t last_message_bytes() const { return last_message_bytes_; }

 private:
  remote::Socket socket_;
  std::size_t last_message_bytes_ = 0;
};

bool IsFatal(const json& m) {
  return m.value("fatal", false) && m.contains("id") && m["id"].is_null() && m.contains("error") &&
         m["error"].value("class", "") == "EProtocolError";
}

// Peak and current resident size of a process, from /proc.
class ProcessMemory {
 public:
  explicit ProcessMemory(pid_t pid) : pid_(pid) {}
  std::size_t PeakBytes() const { return Field("VmHWM:"); }
  std::size_t CurrentBytes() const { return Field("VmRSS:"); }
  // Restarts the peak from the current size (needs root).
  bool ResetPeak() const {
    std::ofstream f("/proc/" + std::to_string(pid_) + "/clear_refs");
    f << "5";
    f.close();
    return static_cast<bool>(f);
  }

 private:
  std::size_t Field(const std::string& name) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    std::size_t kb = 0;
    while (f >> key) {
      if (key == name && f >> kb) return kb * 1024;
      f.ignore(1 << 10, '\n');
    }
    return 0;
  }
  pid_t pid_;
};

// The process running the program copied into `folder`.
pid_t PidOfProgramIn(const std::string& folder) {
  const std::string program = folder + "/brevant";
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (dirent* e = ::readdir(proc.get())) {
    char target[4096];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, n) == program) return std::atoi(e->d_name);
  }
  return -1;
}

class WireLimits : public ::testing::Test {
 protected:
  // More settings of section 客户端; the limits stay at their defaults.
  virtual std::string MoreSettings() const { return ""; }

  void SetUp() override {
    server_ = std::make_unique<ServerProcess>("[客户端]\nPort=" + std::to_string(FreePort()) +
                                              "\n" + MoreSettings());
    ASSERT_TRUE(server_->WaitForLog("listening on")) << server_->Log();
    port_ = server_->ListeningPort();
    pid_t pid = PidOfProgramIn(server_->folder());
    ASSERT_GT(pid, 0);
    memory_ = std::make_unique<ProcessMemory>(pid);
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  }

  // Starts measuring the peak from now.
  std::size_t StartPeak() {
    if (!memory_->ResetPeak() || memory_->PeakBytes() > memory_->CurrentBytes() + kMiB)
      ADD_FAILURE() << "cannot reset the peak resident size (needs root)";
    return memory_->PeakBytes();
  }

  void ExpectServerStillServes() {
    EXPECT_TRUE(server_->Running()) << server_->Log();
    WireClient other(port_);
    other.Hello();
    other.ExpectEcho("still serving");
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ProcessMemory> memory_;
  int port_ = 0;
};

// 10^8 zeros in an array, ~200 MB of text from a ~200 KB frame. The parsed
// form needs one 4-byte word per "0,", so text plus index stays within three
// times the text.
// An administrator may allow messages far larger than the default.
class LargeMessageLimits : public WireLimits {
 protected:
  std::string MoreSettings() const override {
    return "MaxMessageBytes=268435456\nMaxFrameBytes=268435456\n";
  }
};

TEST_F(LargeMessageLimits, HugeCompressedArrayCostsBoundedMemoryAndFailsOneRequest) {
  constexpr std::size_t kElements = 100'000'000;
  const std::string prefix = R"({"id":1,"method":"TServerMethods1.EchoString","params":[[0)";
  const std::string suffix = "]]}";
  const std::string payload = CompressedPayload(prefix, ",0", kElements - 1, suffix);
  const std::size_t inflated = prefix.size() + 2 * (kElements - 1) + suffix.size();
  ASSERT_LT(payload.size(), 256 * 1024u);

  WireClient client(port_);
  client.Hello();
  client.ExpectEcho("warm up");
  const std::size_t before = StartPeak();
  ASSERT_TRUE(client.Send(Frame(0x01, payload)));
  auto answer = client.Read();
  const std::size_t growth = memory_->PeakBytes() - before;
  std::printf(
      "[ memory ] %zu-byte frame inflating to %zu bytes: peak RSS %zu -> %zu MiB "
      "(+%zu MiB, %.2f x the text)\n",
      payload.size() + 5, inflated, before / kMiB, (before + growth) / kMiB, growth / kMiB,
      static_cast<double>(growth) / inflated);

  ASSERT_TRUE(answer) << "connection closed; server log:\n" << server_->Log();
  EXPECT_EQ((*answer)["id"], 1) << answer->dump();
  EXPECT_TRUE(answer->contains("error")) << answer->dump();
  EXPECT_FALSE(answer->value("fatal", false)) << answer->dump();
  EXPECT_LT(client.last_message_bytes(), 1024u) << "the answer must not carry the array back";
  // The text and its index: the index takes at most two bytes per byte of
  // text (here exactly that, one word per "0,"), plus a little slack.
  EXPECT_LE(growth, 3 * inflated + 16 * kMiB);
  client.ExpectEcho("after the big one");
  ExpectServerStillServes();
}

// Nesting is refused as it is read: a deep message must not cost memory in
// proportion to its depth, before or after the handshake.
TEST_F(WireLimits, DeepNestingIsFatalAtOnceAndCheap) {
  struct Case {
    const char* what;
    bool hello_first;
    std::string frame;
    std::size_t max_growth;
  } cases[] = {
      {"hello of 10^7 '[' compressed", false,
       Frame(0x01, CompressedPayload("", "[", 10'000'000, "")), 16 * kMiB},
      {"request 100,000 levels deep", true,
       Frame(0x00, R"({"id":1,"method":"TServerMethods1.EchoString","params":)" +
                       std::string(100'000, '[') + std::string(100'000, ']') + "}"),
       16 * kMiB},
      // After the handshake the 10 MB text is inflated, so it may cost itself
      // and a little more, never its depth.
      {"request of 10^7 '[' compressed", true,
       Frame(0x01, CompressedPayload(R"({"id":1,"params":)", "[", 10'000'000, "")), 32 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WireClient client(port_);
    if (c.hello_first) {
      ASSERT_NO_FATAL_FAILURE(client.Hello());
    }
    const std::size_t before = StartPeak();
    auto start = std::chrono::steady_clock::now();
    client.Send(c.frame);
    auto answer = client.Read();
    auto elapsed = std::chrono::steady_clock::now() - start;
    const std::size_t growth = memory_->PeakBytes() - before;
    std::printf("[ memory ] %s (%zu-byte frame): peak RSS +%zu KiB, %s in %lld ms\n", c.what,
                c.frame.size(), growth / 1024, answer ? "fatal error" : "closed",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    if (answer) {
      EXPECT_TRUE(IsFatal(*answer)) << answer->dump();
      EXPECT_FALSE(client.Read(kCloseTimeoutMs)) << "the connection must close after a fatal error";
    }
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_LT(growth, c.max_growth);
    ExpectServerStillServes();
  }
}

// JSON that parses but holds a value no kind can take fails that request
// alone, answered under its own id wherever the id stands.
TEST_F(WireLimits, UnrepresentableValuesFailOnlyTheirRequest) {
  const std::string echo = R"("method":"TServerMethods1.EchoString","params":)";
  const std::string cases[][2] = {
      {"[1e400]", "number"},
      {"[-1e400]", "number"},
      {R"(["\ud800"])", "surrogate"},
      {R"(["\udc00"])", "surrogate"},
      {R"(["a\ud800b"])", "surrogate"},
      {R"(["\udc00\ud800"])", "surrogate"},  // a pair in the wrong order
      {R"([{"id":99},1e400])", "number"},    // a nested "id" is not the request's
      {R"([1e400,{"id":99},"\"id\":98"])", "number"},
  };
  WireClient client(port_);
  client.Hello();
  int id = 10;
  for (const auto& [params, kind] : cases) {
    for (bool id_first : {true, false}) {
      ++id;
      const std::string id_member = "\"id\":" + std::to_string(id);
      const std::string text = id_first ? "{" + id_member + "," + echo + params + "}"
                                        : "{" + echo + params + "," + id_member + "}";
      SCOPED_TRACE(text);
      ASSERT_TRUE(client.SendText(text));
      auto answer = client.Read();
      ASSERT_TRUE(answer) << "connection closed; server log:\n" << server_->Log();
      EXPECT_EQ((*answer)["id"], id) << answer->dump();
      EXPECT_EQ((*answer)["error"].value("class", ""), "EFormatError") << answer->dump();
      EXPECT_NE((*answer)["error"].value("message", "").find(kind), std::string::npos)
          << answer->dump();
      EXPECT_FALSE(answer->value("fatal", false)) << answer->dump();
      client.ExpectEcho("next", 1000 + id);
    }
  }
  // What looks like a surrogate but is not one goes through untouched.
  client.ExpectEcho("\U0001F600");  // sent as UTF-8
  ASSERT_TRUE(client.SendText("{\"id\":6," + echo + R"(["\ud83d\ude00 \\ud800"]})"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json({{"id", 6}, {"result", "\U0001F600 \\ud800"}}));
}

TEST_F(WireLimits, UnrepresentableValueWithoutAReadableIdIsFatal) {
  const char* cases[] = {
      R"({"id":1e400})",
      R"({"id":1e400,"method":"TServerMethods1.EchoString","params":["x"]})",
      R"({"method":"TServerMethods1.EchoString","params":[1e400]})",
      R"({"params":[{"id":5},1e400]})",
      R"({"id":"5","params":[1e400]})",
      R"({"id":5.5,"params":["\ud800"]})",
      R"({"id":99999999999999999999999,"params":[1e400]})",
      R"([{"id":5},1e400])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    WireClient client(port_);
    client.Hello();
    ASSERT_TRUE(client.SendText(text));
    auto answer = client.Read();
    ASSERT_TRUE(answer) << "closed without a word";
    EXPECT_TRUE(IsFatal(*answer)) << answer->dump();
    EXPECT_FALSE(client.Read(kCloseTimeoutMs)) << "the connection must close after a fatal error";
  }
  ExpectServerStillServes();
}

// Names come back quoted in error messages; a long one must not make the
// answer as long as the request.
TEST_F(WireLimits, ErrorMessagesQuoteOnlyAPrefixOfLongNames) {
  const std::string ascii(10'000, 'N');
  std::string wide;
  for (int i = 0; i < 10'000; ++i) wide += "学";
  const json cases[] = {
      {{"method", "TServerMethods1." + ascii}},  {{"method", "TServerMethods1." + wide}},
      {{"method", ascii + ".EchoString"}},       {{"method", ascii}},
      {{"method", "Session." + ascii}},          {{"provider", ascii}, {"op", "read"}},
      {{"provider", wide}, {"op", "getParams"}},
  };
  WireClient client(port_);
  client.Hello();
  int id = 0;
  for (json request : cases) {
    request["id"] = ++id;
    SCOPED_TRACE(request.dump().substr(0, 60));
    ASSERT_TRUE(client.SendText(request.dump()));
    auto answer = client.Read();  // parsing it also checks a cut leaves whole characters
    ASSERT_TRUE(answer) << "connection closed";
    EXPECT_EQ((*answer)["id"], id);
    ASSERT_TRUE(answer->contains("error")) << answer->dump().substr(0, 300);
    std::string message = (*answer)["error"].value("message", "");
    EXPECT_FALSE(message.empty());
    EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
    EXPECT_LT(client.last_message_bytes(), 400u);
  }
  client.ExpectEcho("still here");
}

}  // namespace
