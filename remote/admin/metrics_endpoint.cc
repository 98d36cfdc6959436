// The metrics over HTTP, on libmicrohttpd.
#include "remote/admin/metrics_endpoint.h"

#include <microhttpd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "remote/metrics.h"
#include "remote/socket_io.h"

namespace remote {
namespace {

// The library calls this for each request, and it answers at once from a string built here, so the
// per-connection pointer arguments go unused.
MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  const bool found = std::strcmp(url, "/metrics") == 0;
  // HEAD is treated like GET.
  const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
  std::string body;
  unsigned status = MHD_HTTP_OK;
  if (!found) {
    status = MHD_HTTP_NOT_FOUND;
    body = "not found: the metrics are at /metrics\n";
  } else if (!get) {
    status = MHD_HTTP_METHOD_NOT_ALLOWED;
    body = "only GET\n";
  } else if (Metrics* m = Metrics::IfEnabled()) {
    body = m->Text();
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  // Returning MHD_NO makes the library close the connection.
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          status == MHD_HTTP_OK ? "text/plain; version=0.0.4; charset=utf-8"
                                                : "text/plain; charset=utf-8");
  MHD_Result queued = MHD_queue_response(connection, status, response);
  // The queued response keeps its own reference, so destroying it here only drops this function's
  // one.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

void SplitHostPort(const std::string& address, std::string& host, std::uint16_t& port) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:9211" gives "[::1]" and 9211, and
  // the brackets are stripped next.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size())
    throw std::invalid_argument("address \"" + address + "\" needs a port (host:port)");
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string digits = address.substr(colon + 1);
  // Checks run in this order: digits only, at most five of them, then the value. The length check
  // keeps stoul from overflowing, and "70000" passes the first two checks but fails the third.
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5 ||
      std::stoul(digits) > 65535)
    throw std::invalid_argument("address \"" + address + "\" has no valid port");
  port = static_cast<std::uint16_t>(std::stoul(digits));
  // A host that is empty after the brackets are stripped, as in ":9211" or "[]:9211", is refused.
  if (host.empty()) throw std::invalid_argument("address \"" + address + "\" needs a host");
}

void MetricsEndpoint::Start(const std::string& address) {
  if (daemon_) return;
  std::string host;
  std::uint16_t port = 0;
  SplitHostPort(address, host, port);
  // Binding here, before the daemon starts, lets port 0 be read back as the real port.
  Socket listener = Listen(host, port, 64);
  port_ = LocalPort(listener);
  // Metrics are enabled before the daemon can answer, so the first scrape already finds them.
  Metrics::Enable();
  // epoll, since the process may hold descriptors beyond what select takes.
  daemon_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &Answer, nullptr,
                             MHD_OPTION_LISTEN_SOCKET, listener.fd(), MHD_OPTION_CONNECTION_LIMIT,
                             16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (!daemon_) throw std::system_error(EIO, std::generic_category(), "metrics server on " + address);
  // Released only once the daemon has started: if it had failed, the throw above would leave the
  // Socket owning the descriptor and closing it.
  listener.Release();  // the daemon closes it
}

void MetricsEndpoint::Stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace remote
