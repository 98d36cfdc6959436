// Serves the process's metrics (remote/metrics.h) over HTTP for a Prometheus
// scraper: GET /metrics answers the text format, anything else 404. A small
// HTTP library does the protocol on a thread of its own.
//
// Threads: Start and Stop from one thread.
#ifndef VELKARO_REMOTE_ADMIN_METRICS_ENDPOINT_H_
#define VELKARO_REMOTE_ADMIN_METRICS_ENDPOINT_H_

#include <cstdint>
#include <string>

struct MHD_Daemon;

namespace remote {

class MetricsEndpoint {
 public:
  MetricsEndpoint() = default;
  ~MetricsEndpoint() { Stop(); }
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Enables the metrics and listens on `address` ("127.0.0.1:9211",
  // "[::1]:9211"; port 0 picks a free one). Throws std::invalid_argument for
  // a malformed address, std::system_error when it cannot listen.
  void Start(const std::string& address);
  void Stop();
  std::uint16_t bound_port() const { return port_; }

 private:
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
};

// Splits "host:port" or "[v6]:port". Throws std::invalid_argument.
void SplitHostPort(const std::string& address, std::string& host, std::uint16_t& port);

}  // namespace remote

#endif  // VELKARO_REMOTE_ADMIN_METRICS_ENDPOINT_H_
