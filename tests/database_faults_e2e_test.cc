// A database server that stops answering or restarts, through the real brevant program over
// TCP. The term databases lie on the loopback Firebird server; brevant reaches the one under
// test through a proxy in this test, which freezes connections (as a stopped server process
// would) or cuts them (as a restart does).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "client/brevant_client.h"
#include "db/tcp_proxy.h"
#include "tests/server_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kFrozenTerm = "2096-2097学年第1学期";  // QUARTZMEADOW961.fdb
constexpr const char* kOtherTerm = "2096-2097学年第2学期";   // QUARTZMEADOW962.fdb

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

brevant::ClientOptions At(int port) {
  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(port);
  return o;
}

// What a call answers: its value as text, or the error's message.
std::string Answer(brevant::Client& client, const char* method,
                   const json& params = json::array()) {
  try {
    return client.Call(std::string("TServerMethods1.") + method, params).dump();
  } catch (const brevant::RemoteError& e) {
    return std::string("error: ") + e.what();
  }
}

bool IsTime(const std::string& answer) { return answer.size() == 26 && answer[11] == 'T'; }

TEST(DatabaseServerFaults, AFrozenServerAnswersInTimeAndTheSessionGoesOnAfterwards) {
  if (!testing_support::HaveLoopbackServer()) GTEST_SKIP() << "no loopback Firebird server";
  const std::string server = std::getenv("VELKARO_FB_SERVER");
  const char* password = std::getenv("VELKARO_FB_PASSWORD");
  const std::string data = std::getenv("VELKARO_FB_DATA");
  for (const char* term : {"961", "962"}) {
    std::error_code ignored;
    std::filesystem::remove(data + "/QUARTZMEADOW" + term + ".fdb", ignored);
    std::string command =
        std::string(BREVANT_TERMDB) + " --term " + term + " --folder '" + data + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string host;
  int port = 0;
  db::testing::SplitServer(server, host, port);
  db::testing::TcpProxy proxy(host, port);

  // RemoteServer is read on every SetDB: the other session reaches the server directly, the
  // one under test through the proxy.
  const int brevant_port = testing_support::FreePort();
  auto ini = [&](const std::string& remote_server) {
    return "[客户端]\nPort=" + std::to_string(brevant_port) +
           "\n[DBCon]\nRemoteServer=" + remote_server + "\nPassword=" + (password ? password : "") +
           "\nCallTimeout=1\n";
  };
  ServerProcess brevant(ini(server));
  ASSERT_TRUE(brevant.WaitForLog("listening on")) << brevant.Log();
  ASSERT_EQ(brevant.ListeningPort(), brevant_port) << brevant.Log();
  brevant::Client other(At(brevant_port));
  other.Call("TServerMethods1.SetDB", {"DBCon", kOtherTerm});
  std::ofstream(brevant.folder() + "/brevant.ini")
      << ini("127.0.0.1/" + std::to_string(proxy.Port()));
  brevant::Client client(At(brevant_port));
  client.Call("TServerMethods1.SetDB", {"DBCon", kFrozenTerm});
  ASSERT_TRUE(IsTime(Answer(client, "GetServerTime")));

  proxy.Freeze();
  Clock::time_point start = Clock::now();
  std::future<std::string> frozen =
      std::async(std::launch::async, [&] { return Answer(client, "GetServerTime"); });
  for (int i = 0; i < 5; ++i) {
    Clock::time_point asked = Clock::now();
    EXPECT_TRUE(IsTime(Answer(other, "GetServerTime")));
    EXPECT_LT(SecondsSince(asked), 0.5) << "the other session was held up";
  }
  std::string answer = frozen.get();
  EXPECT_NE(answer.find("did not answer within 1 s"), std::string::npos) << answer;
  EXPECT_LT(SecondsSince(start), 1 + 2 + 1.5);  // the call timeout, the cancel's grace, slack
  // Asked again while it is still frozen: connecting anew is given up in time too.
  start = Clock::now();
  answer = Answer(client, "GetServerTime");
  EXPECT_NE(answer.find("did not answer within 1 s"), std::string::npos) << answer;
  EXPECT_LT(SecondsSince(start), 1.9);

  proxy.Thaw();
  EXPECT_TRUE(IsTime(Answer(client, "GetServerTime")));
  // A restarted server: the read that finds the connection gone is made again on a new one.
  proxy.Cut();
  answer = Answer(client, "GetServerTime");
  EXPECT_TRUE(IsTime(answer)) << answer;
  EXPECT_TRUE(IsTime(Answer(other, "GetServerTime")));

  brevant.Signal(SIGTERM);
  EXPECT_EQ(brevant.Wait(), 0);
  for (const char* term : {"961", "962"}) {
    std::error_code ignored;
    std::filesystem::remove(data + "/QUARTZMEADOW" + term + ".fdb", ignored);
  }
}

}  // namespace
