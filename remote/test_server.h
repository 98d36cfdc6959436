// A server over loopback TCP serving the test class, and a client that speaks
// the protocol with raw JSON, for the remote layer's tests.
#ifndef VELKARO_REMOTE_TEST_SERVER_H_
#define VELKARO_REMOTE_TEST_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "remote/server.h"
#include "remote/test_module.h"

namespace remote::testing {

// A connection to 127.0.0.1:port from the local address `from`.
inline Socket ConnectFrom(const char* from, std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::system_error(errno, std::generic_category(), "bind");
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::system_error(errno, std::generic_category(), "connect");
  return s;
}

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, bool hello = true, const char* from = "127.0.0.1")
      : channel_(ConnectFrom(from, port), FrameLimits{1024, 32u << 20, 32u << 20},
                 ChannelTimeouts{5000, 5000, 5000}) {
    if (hello) {
      channel_.Write(R"({"hello":"Brevant","protocol":1})");
      answer = nlohmann::json::parse(channel_.Read());
      session = answer["session"];
    }
  }
  nlohmann::json Call(const std::string& method,
                      nlohmann::json params = nlohmann::json::array()) {
    channel_.Write(
        nlohmann::json{{"id", ++id_}, {"method", method}, {"params", params}}.dump());
    return nlohmann::json::parse(channel_.Read());
  }
  nlohmann::json Read() { return nlohmann::json::parse(channel_.Read()); }
  MessageChannel& channel() { return channel_; }
  nlohmann::json answer;  // to the hello
  nlohmann::json session;

 private:
  MessageChannel channel_;
  int id_ = 0;
};

// The server as the container sets it up (one thread per connection, the
// zlib filter, keep-alive), on 127.0.0.1 and any free port, serving
// TestClass. Tests change the transport's settings before Start().
struct TestServer {
  TestServer() {
    server_class.server = &server;
    server_class.on_get_class = [](ServerClass&, const ServerClassInfo*& cls) {
      cls = &TestClass();
    };
    transport.server = &server;
    transport.server_class = &server_class;
    transport.port = 0;
    transport.address = "127.0.0.1";
    transport.pool_size = 0;
    transport.filters = {{"ZLibCompression", {{"CompressMoreThan", "1024"}}}};
    transport.keep_alive_enablement = KeepAliveEnablement::kaEnabled;
    transport.keep_alive_time_ms = 30000;
    server.AddTransport(&transport);
  }
  // Returns the port it listens on.
  std::uint16_t Start() {
    server.Start();
    return transport.bound_port();
  }

  Server server;
  ServerClass server_class;
  TcpServerTransport transport;
};

// The whole response to one HTTP/1.0 GET of `path` on 127.0.0.1:port.
inline std::string HttpGet(std::uint16_t port, const std::string& path) {
  Socket s = Connect("127.0.0.1", port);
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  s.WriteAll(request.data(), request.size(), 2000);
  std::string response;
  char buf[8192];
  try {
    for (;;) response.append(buf, s.ReadSome(buf, sizeof buf, 2000));
  } catch (const ConnectionClosed&) {
  }
  return response;
}

// The value of the metrics line whose name and labels are `series`, or -1.
inline double MetricValue(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

}  // namespace remote::testing

#endif  // VELKARO_REMOTE_TEST_SERVER_H_
