// The server over real TCP on loopback.
#include "remote/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "remote/log.h"
#include "remote/test_certificates.h"
#include "remote/test_server.h"
#include "remote/tls.h"

namespace remote {
namespace {

using nlohmann::json;
using testing::g_live_modules;
using testing::RawClient;
using testing::TestServer;
using testing::WaitUntil;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogQuiet(true);
    transport_.limits.max_message_bytes = 4 << 20;
    transport_.limits.max_frame_bytes = 4 << 20;
    transport_.timeouts.frame_read_ms = 500;
    transport_.handshake_timeout_ms = 2000;
    port_ = test_.Start();
  }
  // Starts again with other settings (on another port).
  void Restart(const std::function<void(TcpServerTransport&)>& change) {
    server_.Stop();
    change(transport_);
    server_.Start();
    port_ = transport_.bound_port();
  }
  void TearDown() override {
    server_.Stop();
    EXPECT_EQ(g_live_modules.load(), 0);
    SetLogQuiet(false);
  }

  TestServer test_;
  Server& server_ = test_.server;
  TcpServerTransport& transport_ = test_.transport;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, TwoConnectionsAreTwoSessionsWithTheirOwnModules) {
  RawClient a(port_), b(port_);
  EXPECT_NE(a.session, b.session);
  a.Call("TTestMethods.Remember", {"mine"});
  EXPECT_EQ(a.Call("TTestMethods.Recall")["result"], "mine");
  EXPECT_EQ(b.Call("TTestMethods.Recall")["result"], "");
  EXPECT_EQ(g_live_modules.load(), 2);
}

TEST_F(ServerTest, ModuleIsFreedWhenTheClientGoes) {
  {
    RawClient a(port_);
    a.Call("TTestMethods.Echo", {"x"});
    EXPECT_EQ(g_live_modules.load(), 1);
  }
  EXPECT_TRUE(WaitUntil([] { return g_live_modules.load() == 0; }));
}

TEST_F(ServerTest, LargeMessagesTravelCompressedBothWays) {
  RawClient a(port_);
  std::string big(300000, 'v');
  for (std::size_t i = 0; i < big.size(); i += 11) big[i] = static_cast<char>('a' + i % 26);
  a.channel().Write(json{{"id", 1}, {"method", "TTestMethods.Echo"}, {"params", {big}}}.dump());
  unsigned char head[kFrameHeaderSize];
  a.channel().socket().ReadExact(head, sizeof head, 5000, 5000);
  EXPECT_EQ(head[0], kFlagZlib);
  FrameHeader h = ParseFrameHeader(head, FrameLimits{});
  EXPECT_LT(h.payload_size, big.size() / 2);
  std::string payload(h.payload_size, '\0');
  a.channel().socket().ReadExact(payload.data(), payload.size(), 5000, 5000);
  EXPECT_EQ(json::parse(DecodePayload(h, payload, FrameLimits{}))["result"], big);
}

// A streamed read whose rows come in batches: they are written, compressed
// and sent on a second thread while the next batch comes. A client that leaves
// in the middle ends only its own session.
TEST_F(ServerTest, StreamedReadsOfBatchesArriveWholeAndALeavingClientHarmsNoOne) {
  const json read = {{"id", 7},
                     {"provider", "dspThings"},
                     {"op", "read"},
                     {"stream", true},
                     {"params", {{"count", 20000}, {"batch", 64}, {"text", 200}}}};
  RawClient a(port_);
  auto leaving = std::make_optional<RawClient>(port_);
  leaving->channel().Write(read.dump());
  EXPECT_TRUE(leaving->Read()["partial"].get<bool>());
  leaving.reset();

  a.channel().Write(read.dump());
  long long next = 0;
  int messages = 0;
  for (;;) {
    json m = a.Read();
    ++messages;
    ASSERT_EQ(m["id"], 7);
    for (const json& row : m["result"]["rows"]) {
      ASSERT_EQ(row[0], next);
      ASSERT_EQ(row[1].get<std::string>(), std::string(200, static_cast<char>('a' + next % 26)));
      ++next;
    }
    if (!m.contains("partial")) break;
  }
  EXPECT_EQ(next, 20000);
  EXPECT_GT(messages, 10);
  EXPECT_EQ(a.Call("TTestMethods.Echo", {"after"})["result"], "after");
  EXPECT_TRUE(WaitUntil([] { return g_live_modules.load() == 1; }));
}

TEST_F(ServerTest, ErrorsComeBackAndTheSessionStaysUsable) {
  std::mutex mu;
  std::vector<std::string> logged;
  SetLogObserver([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.emplace_back(line);
  });
  RawClient a(port_);
  json r = a.Call("TTestMethods.Fail", {"no such term"});
  EXPECT_EQ(r["error"]["message"], "no such term");
  SetLogObserver(nullptr);
  // The failure is in the server's log as well, with its session.
  std::string expected =
      "session " + a.session.dump() + ": \"TTestMethods.Fail\" failed: Exception: no such term";
  EXPECT_NE(std::find(logged.begin(), logged.end(), expected), logged.end())
      << "missing: " << expected;
  a.Call("TTestMethods.Remember", {"still here"});
  EXPECT_EQ(a.Call("TTestMethods.Recall")["result"], "still here");
}

// Each bad stream ends its own connection with a clear error; a bystander
// session carries on.
TEST_F(ServerTest, BadFramesCloseOnlyTheOffendingConnection) {
  RawClient bystander(port_);
  bystander.Call("TTestMethods.Remember", {"safe"});
  auto header = [](uint8_t flags, uint32_t size) {
    std::string h(1, static_cast<char>(flags));
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(size >> s));
    return h;
  };
  struct Case {
    std::string bytes;
    const char* expect;  // in the fatal error, or "" when the server just closes
  } cases[] = {
      {header(0, 5 << 20), "exceeds the limit"},
      {header(7, 2) + "{}", "unknown flags"},
      {header(0, 8) + "{\"id\":1,", "invalid JSON"},
      {header(1, 12) + std::string("\x7f\xff\xff\xff") + "xxxxxxxx", "exceeds the limit"},
      {header(0, 100) + "{\"id\":1", ""},  // truncated: the rest never comes
  };
  for (const auto& c : cases) {
    RawClient bad(port_);
    bad.channel().socket().WriteAll(c.bytes.data(), c.bytes.size(), 1000);
    if (*c.expect) {
      json r = bad.Read();
      EXPECT_TRUE(r["fatal"].get<bool>());
      EXPECT_NE(r["error"]["message"].get<std::string>().find(c.expect), std::string::npos)
          << r.dump();
    }
    EXPECT_THROW(bad.Read(), ConnectionClosed) << c.expect;
  }
  EXPECT_EQ(bystander.Call("TTestMethods.Recall")["result"], "safe");
}

TEST_F(ServerTest, APeerThatNeverSaysHelloIsDropped) {
  RawClient silent(port_, false);
  EXPECT_THROW(silent.Read(), ConnectionClosed);
}

TEST_F(ServerTest, BroadcastReachesTheRightIdAndChannelOnly) {
  RawClient a(port_), b(port_), listener(port_);
  // a listens on its own session connection; "listener" is a connection opened only for callbacks.
  EXPECT_EQ(a.Call("Session.RegisterCallback", {"cb-a", {"new_announce"}})["result"], true);
  listener.Call("Session.RegisterCallback", {"cb-b", {"SMS_Rev", "SMS_Send"}});
  EXPECT_EQ(server_.BroadcastMessage("new_announce", "cb-a", 1), 1);
  EXPECT_EQ(server_.BroadcastMessage("SMS_Rev", "cb-a", 5), 0);       // a does not listen there
  EXPECT_EQ(server_.BroadcastMessage("new_announce", "cb-b", 6), 0);  // b's id, wrong channel
  EXPECT_EQ(server_.BroadcastMessage("SMS_Send", "cb-b", 2), 1);
  EXPECT_EQ(server_.BroadcastMessage("SMS_Send", "", 3), 0);
  json push = a.Read();
  EXPECT_EQ(
      push["push"],
      json({{"channel", "new_announce"}, {"callbackId", "cb-a"}, {"argType", 1}, {"value", 1}}));
  EXPECT_EQ(listener.Read()["push"]["value"], 2);
  // Pushes and responses share a's connection without mixing.
  EXPECT_EQ(a.Call("TTestMethods.Echo", {"after"})["result"], "after");
  // b registered nothing and got nothing: its next message is its own answer.
  EXPECT_EQ(b.Call("TTestMethods.Echo", {"b"})["result"], "b");
  EXPECT_EQ(a.Call("Session.UnregisterCallback", {"cb-a"})["result"], true);
  EXPECT_EQ(server_.BroadcastMessage("new_announce", "cb-a", 1), 0);
}

// A registration belongs to the connection it was made on: registering an id again there
// replaces its channels, unregistering removes only the caller's. The empty id, a client id
// never set, reaches no one.
TEST_F(ServerTest, RegistrationsBelongToTheirConnection) {
  RawClient a(port_), b(port_);
  a.Call("Session.RegisterCallback", {"same", {"ch"}});
  b.Call("Session.RegisterCallback", {"same", {"ch"}});
  b.Call("Session.RegisterCallback", {"", {"ch"}});
  EXPECT_EQ(server_.BroadcastMessage("ch", "same", 1), 2);
  EXPECT_EQ(server_.BroadcastMessage("ch", "", 2), 0);
  EXPECT_EQ(a.Read()["push"]["value"], 1);
  EXPECT_EQ(b.Read()["push"]["value"], 1);
  a.Call("Session.RegisterCallback", {"same", {"other"}});
  EXPECT_EQ(server_.BroadcastMessage("ch", "same", 3), 1);
  EXPECT_EQ(b.Read()["push"]["value"], 3);
  EXPECT_EQ(a.Call("Session.UnregisterCallback", {"never"})["result"], false);
  EXPECT_EQ(b.Call("Session.UnregisterCallback", {"same"})["result"], true);
  EXPECT_EQ(server_.BroadcastMessage("other", "same", 4), 1);
  EXPECT_EQ(server_.BroadcastMessage("ch", "same", 5), 0);
  EXPECT_EQ(a.Read()["push"]["value"], 4);
  // Nothing else arrived for either: the next message is the caller's own answer.
  EXPECT_EQ(a.Call("TTestMethods.Echo", {"a"})["result"], "a");
  EXPECT_EQ(b.Call("TTestMethods.Echo", {"b"})["result"], "b");
}

TEST_F(ServerTest, ADeadCallbackConnectionIsDroppedWithoutHarm) {
  RawClient survivor(port_);
  survivor.Call("Session.RegisterCallback", {"same", {"new_announce"}});
  {
    RawClient doomed(port_);
    doomed.Call("Session.RegisterCallback", {"same", {"new_announce"}});
  }  // the connection goes away without unregistering
  EXPECT_TRUE(WaitUntil([this] { return server_.hub().RegistrationCount() == 1; }));
  for (int i = 0; i < 3; ++i) server_.BroadcastMessage("new_announce", "same", i);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(survivor.Read()["push"]["value"], i);
}

TEST_F(ServerTest, AClientThatNeverReadsItsPushesLosesOnlyItsOwnCallback) {
  RawClient deaf(port_), attentive(port_);
  deaf.Call("Session.RegisterCallback", {"same", {"ch"}});
  attentive.Call("Session.RegisterCallback", {"same", {"ch"}});
  // Incompressible padding, so that the deaf client's socket buffers fill.
  std::string pad(64 << 10, '\0');
  std::uint32_t x = 12345;
  for (auto& c : pad) c = static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26);
  constexpr int kPushes = 400;
  std::atomic<int> taken{0};
  std::thread reader([&] {
    for (int i = 0; i < kPushes; ++i, ++taken) ASSERT_EQ(attentive.Read()["push"]["value"]["i"], i);
  });
  for (int i = 0; i < kPushes; ++i) {
    // The attentive client keeps up; the broadcast itself never waits for anyone.
    ASSERT_TRUE(WaitUntil([&] { return taken.load() > i - 50; }));
    auto start = std::chrono::steady_clock::now();
    server_.BroadcastMessage("ch", "same", json{{"i", i}, {"pad", pad}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  reader.join();
  EXPECT_EQ(server_.hub().RegistrationCount(), 1u);
  // The deaf client finds its pushes, then the notice that the callback was dropped.
  json last;
  do last = deaf.Read();
  while (!last["push"].contains("dropped"));
  EXPECT_EQ(last["push"]["callbackId"], "same");
  EXPECT_EQ(deaf.Call("TTestMethods.Echo", {"still a session"})["result"], "still a session");
}

// A connection over a cap is told why in a fatal error and closed; the
// sessions there are go on, and a place that frees up is taken again.
TEST_F(ServerTest, ConnectionsOverACapAreRefusedWithTheReason) {
  Restart([](TcpServerTransport& t) {
    t.max_connections = 4;
    t.max_connections_per_address = 2;
  });
  auto expect_refused = [this](const char* from, const std::string& reason) {
    RawClient refused(port_, true, from);
    EXPECT_TRUE(refused.answer["fatal"].get<bool>()) << refused.answer.dump();
    EXPECT_EQ(refused.answer["error"]["class"], "EServerBusy");
    EXPECT_NE(refused.answer["error"]["message"].get<std::string>().find(reason),
              std::string::npos)
        << refused.answer.dump();
    EXPECT_THROW(refused.Read(), ConnectionClosed);
  };
  auto a1 = std::make_optional<RawClient>(port_, true, "127.0.0.1");
  RawClient a2(port_, true, "127.0.0.1");
  expect_refused("127.0.0.1", "too many connections from 127.0.0.1: at most 2");
  RawClient b1(port_, true, "127.0.0.2"), b2(port_, true, "127.0.0.2");
  expect_refused("127.0.0.3", "serves at most 4 connections");
  EXPECT_EQ(a1->Call("TTestMethods.Echo", {"served on"})["result"], "served on");
  EXPECT_EQ(transport_.ConnectionCount(), 4u);
  a1.reset();
  ASSERT_TRUE(WaitUntil([this] { return transport_.ConnectionCount() == 3; }));
  RawClient c(port_, true, "127.0.0.3");
  EXPECT_EQ(c.Call("TTestMethods.Echo", {"in"})["result"], "in");
}

// Large messages of all sessions share one budget: a client that sends large
// requests and never reads the answers holds its share until its session
// ends, the next large request waits and, finding no room in time, is refused;
// small messages go on meanwhile, and the budget is whole again afterwards.
TEST_F(ServerTest, LargeMessagesShareOneMemoryBudget) {
  Restart([](TcpServerTransport& t) {
    t.max_buffered_bytes = 64u << 20;
    t.limits.max_message_bytes = 32u << 20;
    t.limits.max_frame_bytes = 32u << 20;
    t.timeouts.write_ms = 3000;
  });
  // 16 MB that compress to ~12 MB: more than loopback buffers take unread.
  std::string big(16u << 20, '\0');
  std::uint32_t x = 7;
  for (auto& c : big) c = static_cast<char>('A' + ((x = x * 1103515245 + 12345) >> 16) % 58);
  const std::string request =
      json{{"id", 1}, {"method", "TTestMethods.Echo"}, {"params", {big}}}.dump();
  RawClient small(port_);
  RawClient hoarder(port_);
  hoarder.channel().Write(request);
  // Its request and its unread answer are counted.
  ASSERT_TRUE(WaitUntil([this] { return transport_.BufferedBytes() > (40u << 20); }));

  RawClient refused(port_);
  refused.channel().Write(request);
  EXPECT_EQ(small.Call("TTestMethods.Echo", {"small"})["result"], "small");
  json r = refused.Read();
  ASSERT_TRUE(r.contains("fatal")) << "answered, with " << transport_.BufferedBytes()
                                   << " bytes counted";
  EXPECT_EQ(r["error"]["class"], "EServerBusy");
  EXPECT_NE(r["error"]["message"].get<std::string>().find("try again later"), std::string::npos);

  // The hoarder's session ends when its answer is not taken in time.
  ASSERT_TRUE(WaitUntil([this] { return transport_.BufferedBytes() == 0; }, 10000));
  RawClient patient(port_);
  patient.channel().Write(request);
  EXPECT_EQ(patient.Read()["result"].get<std::string>().size(), big.size());
  EXPECT_EQ(small.Call("TTestMethods.Echo", {"small"})["result"], "small");
}

// TLS on the client port: a client that trusts the server's CA works as
// usual, large compressed messages included; every other combination fails
// in the handshake or at the first read, with the reason.
TEST_F(ServerTest, TlsIsCheckedBothWays) {
  testing::TestCertificates certs;
  struct Case {
    const char* what;
    bool require_client_certificate;
    bool tls;
    const char* peer_name;
    std::string ca;
    bool show_client_certificate;
    const char* failure;  // in the client's error; empty: it works
  } cases[] = {
      {"trusted CA, by address", false, true, "127.0.0.1", certs.ca, false, ""},
      {"trusted CA, by name", false, true, "localhost", certs.ca, false, ""},
      {"another name", false, true, "other.example", certs.ca, false, "hostname mismatch"},
      {"unknown CA", false, true, "127.0.0.1", certs.other_ca, false,
       "certificate verify failed"},
      {"client certificate shown", true, true, "127.0.0.1", certs.ca, true, ""},
      {"client certificate missing", true, true, "127.0.0.1", certs.ca, false, "certificate"},
      {"plain client", false, false, "127.0.0.1", "", false, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart([&](TcpServerTransport& t) {
      t.tls = TlsContext::ForServer(
          {certs.server_cert, certs.server_key, c.require_client_certificate ? certs.ca : ""});
    });
    std::string error;
    try {
      Socket s = Connect("127.0.0.1", port_);
      if (c.tls) {
        TlsClientSettings settings{c.ca, "", ""};
        if (c.show_client_certificate) {
          settings.certificate_file = certs.client_cert;
          settings.key_file = certs.client_key;
        }
        s.StartTls(TlsContext::ForClient(settings), c.peer_name, 2000);
      }
      MessageChannel channel(std::move(s), FrameLimits{}, ChannelTimeouts{2000, 2000, 2000});
      channel.Write(R"({"hello":"Brevant","protocol":1})");
      json hello = json::parse(channel.Read());
      EXPECT_TRUE(hello.contains("session")) << hello.dump();
      std::string big(200000, 'q');
      channel.Write(json{{"id", 1}, {"method", "TTestMethods.Echo"}, {"params", {big}}}.dump());
      EXPECT_EQ(json::parse(channel.Read())["result"], big);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (*c.failure) {
      EXPECT_NE(error.find(c.failure), std::string::npos) << "error: " << error;
      std::printf("[ tls ] %s: %s\n", c.what, error.c_str());
    } else {
      EXPECT_EQ(error, "");
    }
  }
  EXPECT_THROW(TlsContext::ForServer({certs.server_cert, certs.client_key, ""}), TlsError);
  EXPECT_THROW(TlsContext::ForServer({certs.folder + "/none.pem", certs.server_key, ""}),
               TlsError);
}

TEST_F(ServerTest, StopDropsConnectedClientsAtOnce) {
  RawClient a(port_), b(port_);
  a.Call("TTestMethods.Echo", {"x"});
  auto start = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_THROW(a.Read(), ConnectionClosed);
  EXPECT_THROW(b.Read(), ConnectionClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(g_live_modules.load(), 0);
  EXPECT_THROW(RawClient c(port_), std::system_error);
}

}  // namespace
}  // namespace remote
