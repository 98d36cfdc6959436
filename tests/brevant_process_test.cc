// The brevant program end to end: configuration, start failures, sessions
// over real TCP, and the exit command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/brevant_client.h"
#include "remote/socket_io.h"
#include "tests/server_process.h"

namespace {

using testing_support::Accepts;
using testing_support::FreePort;
using testing_support::ServerProcess;

// For example, PortIni("客户端", "212") gives "[客户端]\nPort=212\n".
std::string PortIni(const std::string& section, const std::string& port) {
  return "[" + section + "]\nPort=" + port + "\n";
}

// The retry loops below catch exceptions from this while a connection cannot yet be made.
std::unique_ptr<brevant::Client> ConnectTo(int port) {
  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(port);
  return std::make_unique<brevant::Client>(o);
}

// The default port 211 and the example 212 are privileged ports.
bool CanBindLowPorts() { return ::geteuid() == 0; }

// Each case starts a fresh server. Only Port under [客户端] changes the port; anything else leaves
// 211.
TEST(BrevantConfig, PortComesFromItsSectionOnly) {
  if (!CanBindLowPorts()) GTEST_SKIP() << "ports 211/212 need root";
  struct Case {
    std::optional<std::string> ini;
    int expected_port;
  } cases[] = {
      {std::nullopt, 211},  // no configuration file
      {PortIni("客户端", "212"), 212},
      {PortIni("服务端", "212"), 211},            // same key, another section
      {std::string("[客户端]\nOther=5\n"), 211},  // section without the key
  };
  for (const auto& c : cases) {
    ServerProcess server(c.ini);
    ASSERT_TRUE(server.WaitForLog("listening on")) << server.Log();
    EXPECT_EQ(server.ListeningPort(), c.expected_port) << server.Log();
    auto client = ConnectTo(c.expected_port);
    EXPECT_EQ(client->Call("TServerMethods1.EchoString", {"ok"}), "ok");
    client.reset();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
}

// Three bad values: not an integer, a port already bound by occupier, and one above 65535. For
// "abc", must_not_listen also checks that the default 211 is not used instead, which can be tested
// only as root.
TEST(BrevantConfig, BadPortIsReportedAndTheProcessStaysUp) {
  int busy_port = FreePort();
  // Held for the whole test, so the server's bind on busy_port fails.
  remote::Socket occupier = remote::Listen("0.0.0.0", static_cast<std::uint16_t>(busy_port));
  int unused_port = FreePort();
  struct Case {
    std::string port_text;
    const char* message;
    int must_not_listen;
  } cases[] = {
      {"abc", "'abc' is not a valid integer value", 211},
      {std::to_string(busy_port), "Address already in use", 0},
      {"70000", "out of range", 0},
  };
  for (const auto& c : cases) {
    ServerProcess server(PortIni("客户端", c.port_text) + "ListenAddress=0.0.0.0\n");
    ASSERT_TRUE(server.WaitForLog("error:")) << server.Log();
    EXPECT_NE(server.Log().find(c.message), std::string::npos) << server.Log();
    EXPECT_EQ(server.Log().find("listening on"), std::string::npos);
    if (c.must_not_listen && CanBindLowPorts()) {
      EXPECT_FALSE(Accepts(c.must_not_listen));
    }
    // The free port nobody uses must also stay closed: after an error, the server listens nowhere.
    EXPECT_FALSE(Accepts(unused_port));
    // After 200 ms the process must still be alive: a bad port is reported, and the process waits
    // for SIGTERM.
    usleep(200000);
    EXPECT_TRUE(server.Running()) << "the process must wait for the exit command";
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
  }
}

class RunningServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(PortIni("客户端", std::to_string(FreePort())));
    ASSERT_TRUE(server_->WaitForLog("listening on")) << server_->Log();
    port_ = server_->ListeningPort();
  }
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

TEST_F(RunningServer, TwoConnectionsAreTwoSessions) {
  auto a = ConnectTo(port_);
  auto b = ConnectTo(port_);
  // Two connections get different session ids, and each answers its own calls.
  EXPECT_NE(a->session_id(), b->session_id());
  EXPECT_EQ(a->Call("TServerMethods1.ReverseString", {"abc"}), "cba");
  EXPECT_EQ(b->Call("TServerMethods1.EchoString", {""}), "");
  EXPECT_TRUE(server_->WaitForLog("session " + std::to_string(b->session_id()) + " opened"));
}

TEST_F(RunningServer, ErrorsComeBackAndTheSessionStaysOpen) {
  auto a = ConnectTo(port_);
  try {
    // Two arguments to a one-parameter method; the RemoteError text names the expected count.
    a->Call("TServerMethods1.EchoString", {"a", "b"});
    FAIL() << "no error";
  } catch (const brevant::RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("takes 1 parameter"), std::string::npos);
  }
  // The same client still gets an answer after the error, so the session was not closed.
  EXPECT_EQ(a->Call("TServerMethods1.GetDataSet", {"DBCon", "x"}), false);
}

TEST_F(RunningServer, ExitSignalDropsClientsAtOnceAndExitsZero) {
  auto a = ConnectTo(port_);
  auto b = ConnectTo(port_);
  a->Call("TServerMethods1.SetClientId", {"me"});
  auto start = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  // Both clients are cut, the process exits 0 within 3 seconds, and the port no longer accepts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THROW(a->Call("TServerMethods1.EchoString", {"x"}), brevant::ConnectionLost);
  EXPECT_THROW(b->Call("TServerMethods1.EchoString", {"x"}), brevant::ConnectionLost);
  EXPECT_FALSE(Accepts(port_));
}

// No limit on connections means the system's limits decide; a connection
// that gets no thread is refused, and everyone else goes on.
TEST(BrevantLimits, AConnectionWithoutAThreadIsRefusedNotFatal) {
  // Each session thread reserves a stack and soon a heap arena: a few fit.
  ServerProcess server(PortIni("客户端", std::to_string(FreePort())), 192u << 20);
  // Skipped rather than failed when the server cannot even start under this limit.
  if (!server.WaitForLog("listening on"))
    GTEST_SKIP() << "does not start so small: " << server.Log();
  int port = server.ListeningPort();
  std::vector<remote::Socket> crowd;
  // Forty raw connections, more than the server can give threads to; it must log the refusal and
  // stay running.
  for (int i = 0; i < 40; ++i)
    crowd.push_back(remote::Connect("127.0.0.1", static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(server.WaitForLog("cannot start its thread")) << server.Log();
  EXPECT_TRUE(server.Running()) << server.Log();
  crowd.clear();
  std::unique_ptr<brevant::Client> client;
  // At most 50 tries, 100 ms apart, so about 5 seconds for ended sessions to be reaped.
  for (int attempt = 0; attempt < 50 && !client; ++attempt) {
    try {
      client = ConnectTo(port);
    } catch (const std::exception&) {
      usleep(100000);  // ended sessions are reaped once a second
    }
  }
  ASSERT_TRUE(client) << server.Log();
  EXPECT_EQ(client->Call("TServerMethods1.EchoString", {"still serving"}), "still serving");
  client.reset();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

// Out of descriptors, the server keeps serving the sessions it has, and once
// the crowd leaves it frees their descriptors and serves new clients again.
TEST(BrevantLimits, ServesAgainAfterRunningOutOfDescriptors) {
  ServerProcess server(PortIni("客户端", std::to_string(FreePort())), 0, 64);
  ASSERT_TRUE(server.WaitForLog("listening on")) << server.Log();
  const int port = server.ListeningPort();
  auto regular = ConnectTo(port);
  std::vector<remote::Socket> crowd;
  const std::string hello = R"({"hello":"Brevant","protocol":1})";
  // Four zero bytes, then hello's length, 32, in the fifth byte; this works only while the length
  // fits in one byte.
  const unsigned char head[] = {0, 0, 0, 0, static_cast<unsigned char>(hello.size())};
  // Each of the 120 connections sends the greeting, so the server must take them on, until
  // descriptors run out and accept fails with "Too many open files".
  for (int i = 0; i < 120; ++i) {
    crowd.push_back(remote::Connect("127.0.0.1", static_cast<std::uint16_t>(port)));
    crowd.back().WriteAll(head, sizeof head, hello.data(), hello.size(), 1000);
  }
  ASSERT_TRUE(server.WaitForLog("Too many open files")) << server.Log();
  // A session opened before the crowd is still served while accepts fail.
  EXPECT_EQ(regular->Call("TServerMethods1.EchoString", {"served on"}), "served on");
  crowd.clear();
  std::unique_ptr<brevant::Client> client;
  auto start = std::chrono::steady_clock::now();
  while (!client && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    try {
      client = ConnectTo(port);
    } catch (const std::exception&) {
      usleep(100000);
    }
  }
  ASSERT_TRUE(client) << "not served again within 10 s:\n" << server.Log();
  EXPECT_EQ(client->Call("TServerMethods1.EchoString", {"again"}), "again");
  EXPECT_TRUE(server.WaitForLog("accepting connections again")) << server.Log();
  // Reported once per interval, not for every failed attempt.
  std::string log = server.Log();
  std::size_t reports = 0;
  // Starting the next search one past each match counts every "accept failed" once; at most 2
  // reports are allowed.
  for (std::size_t at = 0; (at = log.find("accept failed", at)) != std::string::npos; ++at)
    ++reports;
  EXPECT_LE(reports, 2u) << log;
  client.reset();
  regular.reset();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Log();
}

TEST_F(RunningServer, AListeningCliEndsWhenTheServerGoes) {
  // timeout exits with 124 if it has to kill the CLI, so an exit status of 1 shows that the CLI
  // ended by itself. 2>&1 captures its error text.
  std::string command = "timeout 10 " + std::string(BREVANT_CLI) + " --port " +
                        std::to_string(port_) + " listen me new_announce 2>&1";
  FILE* cli = ::popen(command.c_str(), "r");
  // The server is fresh, so the CLI's session is number 1.
  ASSERT_TRUE(server_->WaitForLog("session 1 opened")) << server_->Log();
  usleep(200000);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
  std::string output;
  char line[256];
  while (std::fgets(line, sizeof line, cli)) output += line;
  int status = ::pclose(cli);
  EXPECT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << "124 means it still waited: " << output;
  EXPECT_NE(output.find("connection lost"), std::string::npos) << output;
}

TEST(BrevantProgram, ReportsItsFileVersion) {
  FILE* p = ::popen((std::string(BREVANT_PROGRAM) + " --version").c_str(), "r");
  char line[128] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(::pclose(p), 0);
  // The first output line must be exactly "Brevant " followed by BREVANT_VERSION and a newline.
  EXPECT_EQ(std::string(line), std::string("Brevant ") + BREVANT_VERSION + "\n");
}

}  // namespace
