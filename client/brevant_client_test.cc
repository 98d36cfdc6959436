// The client library against the remote server in this process, over real
// TCP on loopback: calls on the calling thread, streamed reads, pushes
// between the pieces of an answer, and a reader that goes away mid-answer.
#include "client/brevant_client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "remote/log.h"
#include "remote/server.h"
#include "remote/test_module.h"

namespace brevant {
namespace {

using nlohmann::json;
using remote::testing::g_live_modules;
using remote::testing::TestClass;
using remote::testing::TestModule;
using remote::testing::WaitUntil;

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote::SetLogQuiet(true);
    server_class_.server = &server_;
    server_class_.on_get_class = [](remote::ServerClass&, const remote::ServerClassInfo*& cls) {
      cls = &TestClass();
    };
    transport_.server = &server_;
    transport_.server_class = &server_class_;
    transport_.port = 0;
    transport_.address = "127.0.0.1";
    transport_.pool_size = 0;
    transport_.filters = {{"ZLibCompression", {{"CompressMoreThan", "1024"}}}};
    server_.AddTransport(&transport_);
    server_.Start();
    options_.port = transport_.bound_port();
    options_.call_timeout_ms = 20000;
  }
  void TearDown() override {
    server_.Stop();
    EXPECT_EQ(g_live_modules.load(), 0);
    remote::SetLogQuiet(false);
  }
  // The module of the only session open.
  TestModule& OnlyModule() {
    EXPECT_EQ(g_live_modules.load(), 1);
    return *remote::testing::g_last_module;
  }

  remote::Server server_;
  remote::ServerClass server_class_;
  remote::TcpServerTransport transport_;
  ClientOptions options_;
};

TEST_F(ClientTest, CallsRunOnTheCallingThreadUntilACallbackIsRegistered) {
  int before = ThreadCount();
  Client client(options_);
  EXPECT_EQ(client.Call("TTestMethods.Echo", {"x"}), "x");
  // The server's session thread is the only new one: the client has none.
  EXPECT_EQ(ThreadCount(), before + 1);
  // Calls from several threads take turns on the connection.
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        right += client.Call("TTestMethods.Echo", {std::to_string(t * 100 + i)}) ==
                 std::to_string(t * 100 + i);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 200);
  EXPECT_THROW(client.Call("TTestMethods.Fail", {"no"}), RemoteError);
  EXPECT_EQ(client.Call("TTestMethods.Echo", {"still"}), "still");
}

// Every way of reading gives the same packet: whole, merged from pieces, or
// handed over piece by piece.
TEST_F(ClientTest, StreamedAndWholeReadsGiveTheSameRows) {
  Client whole_client(options_);
  TestModule& module = OnlyModule();
  module.provider.rows = 3000;
  module.provider.text_bytes = 300;  // about 1 MB of rows: several pieces
  json whole = whole_client.Read("dspThings");
  ASSERT_EQ(whole["rows"].size(), 3000u);

  int pieces = 0;
  json rows = json::array();
  std::vector<remote::FieldDesc> fields;
  bool more = whole_client.ReadStream(
      "dspThings", json::object(), std::nullopt, -1,
      [&](const PacketHead& head) { fields = head.fields; },
      [&](remote::JsonView piece_rows) {
        ++pieces;
        for (remote::JsonView row : piece_rows) rows.push_back(row.ToTree());
      });
  EXPECT_GT(pieces, 2);
  EXPECT_FALSE(more);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].name, "T");
  EXPECT_EQ(rows, whole["rows"]);

  // A session that asked for streamed reads in its hello gets pieces for a
  // plain read too; the library merges them.
  ClientOptions streaming = options_;
  streaming.stream_reads = true;
  Client merged_client(streaming);
  ASSERT_EQ(g_live_modules.load(), 2);
  remote::testing::g_last_module.load()->provider.rows = 3000;
  remote::testing::g_last_module.load()->provider.text_bytes = 300;
  EXPECT_EQ(merged_client.Read("dspThings"), whole);
}

TEST_F(ClientTest, PushesArriveBetweenThePiecesOfAnAnswer) {
  Client client(options_);
  TestModule& module = OnlyModule();
  module.provider.rows = 20000;
  module.provider.text_bytes = 500;  // about 10 MB
  std::atomic<int> pushes{0};
  client.RegisterCallback("cb", {"new_announce"}, [&](const Push& p) {
    if (p.value == pushes.load()) ++pushes;
  });
  std::atomic<bool> reading{true};
  std::thread broadcaster([&] {
    for (int i = 0; reading; ++i) {
      server_.BroadcastMessage("new_announce", "cb", i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      WaitUntil([&] { return pushes.load() > i || !reading; }, 1000);
    }
  });
  std::size_t rows = 0;
  int pushes_during = -1;
  int pieces = 0;
  client.ReadStream(
      "dspThings", json::object(), std::nullopt, -1, [](const PacketHead&) {},
      [&](remote::JsonView piece_rows) {
        rows += piece_rows.size();
        if (++pieces == 20) pushes_during = pushes.load();
      });
  reading = false;
  broadcaster.join();
  EXPECT_EQ(rows, 20000u);
  EXPECT_GT(pushes_during, 0) << "pushes came in while the answer was still arriving";
  EXPECT_EQ(client.Call("TTestMethods.Echo", {"after"}), "after");
}

// A client that leaves in the middle of a long streamed answer ends its
// session at once; the server does not produce the rest.
TEST_F(ClientTest, AReaderThatLeavesMidAnswerEndsOnlyItsSession) {
  Client bystander(options_);
  {
    Client leaver(options_);
    ASSERT_EQ(g_live_modules.load(), 2);
    TestModule& module = *remote::testing::g_last_module;
    module.provider.rows = 10'000'000;
    module.provider.text_bytes = 100;  // about a gigabyte if it were all produced
    int pieces = 0;
    EXPECT_THROW(leaver.ReadStream(
                     "dspThings", json::object(), std::nullopt, -1, [](const PacketHead&) {},
                     [&](remote::JsonView) {
                       if (++pieces == 3) leaver.Close();
                     }),
                 ConnectionLost);
  }
  EXPECT_TRUE(WaitUntil([] { return g_live_modules.load() == 1; }));
  EXPECT_EQ(bystander.Call("TTestMethods.Echo", {"fine"}), "fine");
}

// One streamed answer holds a few pieces in memory, however large it is.
TEST_F(ClientTest, AStreamedAnswerHoldsOnlyAFewPiecesInMemory) {
  Client client(options_);
  TestModule& module = OnlyModule();
  module.provider.rows = 400'000;
  module.provider.text_bytes = 250;               // about 100 MB of JSON
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak
  long before = StatusKiB("VmHWM:");
  std::size_t rows = 0;
  client.ReadStream(
      "dspThings", json::object(), std::nullopt, -1, [](const PacketHead&) {},
      [&](remote::JsonView piece_rows) { rows += piece_rows.size(); });
  long growth_kib = StatusKiB("VmHWM:") - before;
  EXPECT_EQ(rows, 400'000u);
  // Server and client together, for an answer of about 100 MB.
  EXPECT_LT(growth_kib, 24 * 1024) << "peak grew by " << growth_kib << " KiB";
}

}  // namespace
}  // namespace brevant
