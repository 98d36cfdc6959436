// The metrics endpoint and the administrator's socket, against a real
// server over loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "remote/admin/admin_socket.h"
#include "remote/admin/metrics_endpoint.h"
#include "remote/log.h"
#include "remote/server.h"
#include "remote/test_server.h"

namespace remote {
namespace {

using nlohmann::json;
using testing::HttpGet;
using testing::MetricValue;
using testing::RawClient;
using testing::TestServer;
using testing::WaitUntil;

class AdminTest : public ::testing::Test {
 protected:
  // track_requests is set before Start, so it applies from the first session on.
  void SetUp() override {
    SetLogQuiet(true);
    test_.transport.track_requests = true;
    port_ = test_.Start();
  }
  void TearDown() override {
    // The server stops before logging is turned back on, so its shutdown lines stay quiet too.
    test_.server.Stop();
    SetLogQuiet(false);
  }

  TestServer test_;
  TcpServerTransport& transport_ = test_.transport;
  std::uint16_t port_ = 0;
};

TEST_F(AdminTest, MetricsCountSessionsRequestsErrorsAndBytes) {
  MetricsEndpoint endpoint;
  endpoint.Start("127.0.0.1:0");
  // The counters belong to the process and earlier tests may have moved them, so they are read
  // first and only the differences are checked.
  const std::string before = HttpGet(endpoint.bound_port(), "/metrics");
  ASSERT_NE(before.find("200 OK"), std::string::npos) << before;
  ASSERT_NE(before.find("text/plain; version=0.0.4"), std::string::npos) << before;
  const std::string echo = "brevant_requests_total{kind=\"method\",name=\"TTestMethods.Echo\"}";
  const std::string fail = "brevant_request_errors_total{kind=\"method\",name=\"TTestMethods.Fail\"}";
  // Clamped at zero because the Echo series may have no value before its first call, while the
  // check below expects exactly four more.
  const double echoes = std::max(0.0, MetricValue(before, echo));
  const double sessions = MetricValue(before, "brevant_sessions_total");
  const double text_in = MetricValue(before, "brevant_received_bytes_total{form=\"text\"}");
  const double wire_in = MetricValue(before, "brevant_received_bytes_total{form=\"wire\"}");

  // Two clients make two new sessions. Client a sends three small echoes; client b sends one large
  // echo, one failing call and twenty calls to unknown names.
  RawClient a(port_), b(port_);
  for (int i = 0; i < 3; ++i) a.Call("TTestMethods.Echo", {"x"});
  b.Call("TTestMethods.Echo", {std::string(100000, 'z')});  // compressed both ways
  b.Call("TTestMethods.Fail", {"on purpose"});
  for (int i = 0; i < 20; ++i) b.Call("TTestMethods.NoSuch" + std::to_string(i), json::array());

  const std::string after = HttpGet(endpoint.bound_port(), "/metrics");
  // Four echoes in all: three from a and one from b.
  EXPECT_EQ(MetricValue(after, echo), echoes + 4) << after;
  EXPECT_GE(MetricValue(after, fail), 1) << after;
  // The total must grow by exactly two, since only a and b connected in between; the open count is
  // only a lower bound.
  EXPECT_EQ(MetricValue(after, "brevant_sessions_total"), sessions + 2);
  EXPECT_GE(MetricValue(after, "brevant_sessions_open"), 2);
  EXPECT_GE(MetricValue(after, "brevant_errors_total{class=\"Exception\"}"), 1) << after;
  // Each of the twenty unknown names counts as one EArgumentError.
  EXPECT_GE(MetricValue(after, "brevant_errors_total{class=\"EArgumentError\"}"), 20) << after;
  // Unknown names are counted as errors but make no series of their own.
  EXPECT_EQ(after.find("NoSuch"), std::string::npos);
  // The large echo travelled compressed: far fewer bytes on the wire than as text.
  EXPECT_GT(MetricValue(after, "brevant_received_bytes_total{form=\"text\"}") - text_in, 100000);
  // 100000 repeated bytes compress well, so fewer than 20000 bytes on the wire shows that the echo
  // travelled compressed.
  EXPECT_LT(MetricValue(after, "brevant_received_bytes_total{form=\"wire\"}") - wire_in, 20000);
  // A latency histogram per series, its buckets cumulative up to the count.
  std::regex inf("brevant_request_duration_seconds_bucket\\{kind=\"method\",name=\"TTestMethods."
                 "Echo\",le=\"\\+Inf\"\\} (\\d+)");
  std::smatch m;
  // The +Inf bucket counts every request of the series, so it must equal the Echo counter read
  // from the same text.
  ASSERT_TRUE(std::regex_search(after, m, inf)) << after;
  EXPECT_EQ(std::stod(m[1]), MetricValue(after, echo));

  // Any path other than /metrics gets a 404.
  EXPECT_NE(HttpGet(endpoint.bound_port(), "/").find("404"), std::string::npos);
  // The first address has no port; 70000 lies above the 16-bit port range.
  EXPECT_THROW(MetricsEndpoint().Start("127.0.0.1"), std::invalid_argument);
  EXPECT_THROW(MetricsEndpoint().Start("127.0.0.1:70000"), std::invalid_argument);
}

TEST_F(AdminTest, SessionsAreListedOnTheOwnersSocketOnly) {
  // mkdtemp replaces XXXXXX with a unique suffix and creates the folder for the owner only.
  char folder[] = "/tmp/brevant-admin-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string path = std::string(folder) + "/admin.sock";
  AdminSocket admin([this] { return transport_.Sessions(); });
  admin.Start(path);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner's read and write bits may be set, as Start sets them with chmod.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RawClient a(port_), b(port_);
  a.Call("TTestMethods.Remember", {"mine"});
  // The Sleep call runs on its own thread, so the list can be read while that call is still in
  // progress.
  std::thread slow([&] { b.Call("TTestMethods.Sleep", {700}); });
  // Polls because the Sleep call reaches the server some time after the thread starts; until then
  // the listing does not show it as current.
  ASSERT_TRUE(WaitUntil([&] {
    return AskAdminSocket(path, "sessions").find("TTestMethods.Sleep") != std::string::npos;
  }));
  // The checks below expect a's session first, with its remembered state and one request, and b's
  // session second, with the Sleep call as current.
  json list = json::parse(AskAdminSocket(path, "sessions"))["sessions"];
  slow.join();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["state"], "mine");
  EXPECT_EQ(list[0]["requests"], 1);
  EXPECT_FALSE(list[0].contains("current"));
  EXPECT_EQ(list[1]["current"], "\"TTestMethods.Sleep\"");
  EXPECT_GE(list[1]["currentSeconds"].get<double>(), 0.0);
  EXPECT_NE(list[1]["peer"].get<std::string>().find("127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(std::regex_match(list[1]["opened"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_NE(AskAdminSocket(path, "nonsense").find("unknown command"), std::string::npos);

  // Another user is refused even when the file mode lets it in.
  if (::geteuid() == 0) {
    ::chmod(folder, 0711);
    ::chmod(path.c_str(), 0666);
    // Only root can switch users, so this part runs only as root. The child drops to another user
    // and tries a socket that chmod has just opened to everyone.
    pid_t child = ::fork();
    if (child == 0) {
      // _exit codes tell the parent what happened: 2 when setuid failed, 3 when connect failed, 1
      // when an answer came, 0 when the server closed without answering. _exit skips the parent's
      // destructors in the forked child.
      if (::setuid(65534) != 0) ::_exit(2);
      Socket s(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ::_exit(3);  // the check was not reached
      char buf[64];
      try {
        s.WriteAll("sessions\n", 9, 1000);
        // A refused client gets no reply, so this read is expected to throw ConnectionClosed.
        s.ReadSome(buf, sizeof buf, 1000);
        ::_exit(1);  // it answered
      } catch (const ConnectionClosed&) {
        ::_exit(0);
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFEXITED is false when the child was killed by a signal instead of exiting.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another user read the list; 3: it could not connect";
  }
  admin.Stop();
  // Stop must have unlinked the socket file.
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file stays behind";

  // A socket file left behind is replaced; a file of another kind is not touched.
  {
    // first still answers inside this block, so second sees a live server and throws. Leaving the
    // block stops first and removes the file.
    AdminSocket first([] { return json::array(); });
    first.Start(path);
    AdminSocket second([] { return json::array(); });
    EXPECT_THROW(second.Start(path), std::invalid_argument);  // still answered
  }
  // A regular file at the path fails the S_ISSOCK check and is left in place, so the test removes
  // it itself.
  std::ofstream(path) << "not a socket";
  AdminSocket third([] { return json::array(); });
  EXPECT_THROW(third.Start(path), std::invalid_argument);
  ::unlink(path.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace remote
