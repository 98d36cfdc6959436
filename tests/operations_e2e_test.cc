// What an administrator watches, end to end: the metrics over HTTP and the
// session list through the admin socket and brevant-cli.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "client/brevant_client.h"
#include "remote/socket_io.h"
#include "remote/test_certificates.h"
#include "remote/test_server.h"
#include "tests/server_process.h"

namespace {

using testing_support::FreePort;
using testing_support::kTestTerm;
using testing_support::StartWithTermDatabase;
using remote::testing::HttpGet;
using remote::testing::MetricValue;

// Runs the command through the shell with stderr merged into stdout and returns everything it
// printed; the exit status from pclose is dropped, so callers judge success by the text alone.
std::string Output(const std::string& command) {
  std::string output;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  // fgets reads at most 1023 bytes per call, so a longer line arrives in pieces, but appending
  // each piece keeps the text whole.
  char line[1024];
  while (std::fgets(line, sizeof line, p)) output += line;
  ::pclose(p);
  return output;
}

TEST(Operations, MetricsAndTheSessionListShowWhatSessionsDo) {
  const int metrics_port = FreePort();
  // The process id in the path keeps concurrent runs on one machine from sharing an admin socket.
  const std::string socket = "/tmp/brevant-admin-" + std::to_string(::getpid()) + ".sock";
  auto server = StartWithTermDatabase(
      "", testing_support::TermDatabaseAt::kDataFolder,
      "[Metrics]\nListenAddress=127.0.0.1:" + std::to_string(metrics_port) +
          "\n[Admin]\nSocket=" + socket + "\n");
  ASSERT_TRUE(server);
  // The CLI below connects to the socket, so the test waits until the server logs that it is
  // listening there.
  ASSERT_TRUE(server->WaitForLog("admin socket " + socket)) << server->Log();

  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(server->ListeningPort());
  brevant::Client client(o);
  // These three calls are exactly what the session's request count of 3 checks further down.
  client.Call("TServerMethods1.SetDB", {"DBCon", kTestTerm});
  client.Call("TServerMethods1.SetClientId", {"desk-7"});
  client.Call("TServerMethods1.GetServerTime", nlohmann::json::array());

  std::string metrics = HttpGet(static_cast<std::uint16_t>(metrics_port), "/metrics");
  EXPECT_EQ(MetricValue(metrics, "brevant_databases_attached"), 1) << metrics;
  EXPECT_EQ(MetricValue(metrics, "brevant_sessions_open"), 1);
  EXPECT_EQ(
      MetricValue(metrics, "brevant_requests_total{kind=\"method\",name=\"TServerMethods1.SetDB\"}"), 1);

  const std::string cli = std::string(BREVANT_CLI) + " admin sessions --socket " + socket;
  // The output is parsed as one JSON document, which holds only while a single session is open.
  std::string json_lines = Output(cli + " --format json");
  auto session = nlohmann::json::parse(json_lines);
  EXPECT_EQ(session["clientId"], "desk-7");
  EXPECT_EQ(session["DBCon"], kTestTerm);
  // No SetDB was sent for DBCon2, so the session list shows it as null.
  EXPECT_TRUE(session["DBCon2"].is_null());
  EXPECT_EQ(session["requests"], 3);
  std::string table = Output(cli);
  EXPECT_NE(table.find("desk-7"), std::string::npos) << table;
  EXPECT_NE(table.find("client id"), std::string::npos) << table;

  // Closing the term database detaches it, which drops the attached gauge from 1 to 0.
  client.Call("TServerMethods1.SetDBClose", {"DBCon"});
  metrics = HttpGet(static_cast<std::uint16_t>(metrics_port), "/metrics");
  EXPECT_EQ(MetricValue(metrics, "brevant_databases_attached"), 0) << metrics;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Log();
  // A clean SIGTERM shutdown must also remove the socket file, or the next start would find it in
  // place.
  EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "the admin socket stays behind";
}

// TLS on the client port, configured in the INI: the command-line client
// and the client library connect with the CA, and nothing connects without.
TEST(Operations, TlsOnTheClientPort) {
  remote::testing::TestCertificates certs;
  testing_support::ServerProcess tls_server(
      "[客户端]\nPort=" + std::to_string(FreePort()) + "\nTlsCertificate=" + certs.server_cert +
      "\nTlsKey=" + certs.server_key + "\n");
  // The server logs "(TLS)" only when the certificate and key from the INI were loaded.
  ASSERT_TRUE(tls_server.WaitForLog("(TLS)")) << tls_server.Log();
  const int port = tls_server.ListeningPort();
  const std::string cli =
      std::string(BREVANT_CLI) + " --port " + std::to_string(port) + " --tls";
  std::string out = Output(cli + " --ca " + certs.ca + " call ReverseString abc");
  EXPECT_NE(out.find("cba"), std::string::npos) << out;
  // A CA that did not sign the server certificate must make the handshake fail.
  out = Output(cli + " --ca " + certs.other_ca + " call ReverseString abc");
  EXPECT_NE(out.find("certificate verify failed"), std::string::npos) << out;

  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(port);
  o.tls = true;
  o.tls_settings.ca_file = certs.ca;
  brevant::Client client(o);
  // 100000 bytes exceed one 16 KiB TLS record, so the echo crosses several records in each
  // direction.
  EXPECT_EQ(client.Call("TServerMethods1.EchoString", {std::string(100000, 'e')}),
            std::string(100000, 'e'));
  o.tls = false;
  // A plain-text client on the TLS port loses the connection while it is being constructed.
  EXPECT_THROW(brevant::Client plain(o), brevant::ConnectionLost);
  tls_server.Signal(SIGTERM);
  EXPECT_EQ(tls_server.Wait(), 0) << tls_server.Log();
}

}  // namespace
