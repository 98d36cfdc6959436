// Server container: components as designed, port from the configuration file.
#include "server/Ut0SvrCtn.h"

#include <INIReader.h>
#include <sys/resource.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "remote/json_document.h"
#include "remote/log.h"
#include "server/Ut0SvrMtd.h"
#include "server/brevant_version.h"

TServerContainer1* ServerContainer1 = nullptr;

namespace {

// Decimal integer as the platform's conversion reads it: optional sign, digits.
int StrToInt(const std::string& text) {
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  bool ok = i < text.size() && text.size() - i <= 10;
  for (std::size_t k = i; ok && k < text.size(); ++k)
    ok = std::isdigit(static_cast<unsigned char>(text[k])) != 0;
  long long value = ok ? std::stoll(text) : 0;
  if (!ok || value < INT32_MIN || value > INT32_MAX)
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return static_cast<int>(value);
}

std::size_t SizeSetting(INIReader& ini, const char* key, std::size_t fallback,
                        std::size_t largest) {
  std::string text = ini.Get("客户端", key, "");
  if (text.empty()) return fallback;
  long long v = StrToInt(text);
  if (v < 1024) throw std::invalid_argument(std::string(key) + " must be at least 1024");
  if (static_cast<unsigned long long>(v) > largest)
    throw std::invalid_argument(std::string(key) + " must be at most " + std::to_string(largest));
  return static_cast<std::size_t>(v);
}

// A count where 0 means no limit.
std::size_t CountSetting(INIReader& ini, const char* key, std::size_t fallback) {
  std::string text = ini.Get("客户端", key, "");
  if (text.empty()) return fallback;
  long long v = StrToInt(text);
  if (v < 0) throw std::invalid_argument(std::string(key) + " must be 0 (no limit) or more");
  return static_cast<std::size_t>(v);
}

// A private key that other users may read is no secret any more.
void WarnIfOthersMayRead(const std::string& path) {
  std::error_code error;
  auto perms = std::filesystem::status(path, error).permissions();
  if (!error && (perms & (std::filesystem::perms::group_read | std::filesystem::perms::others_read)) !=
                    std::filesystem::perms::none)
    remote::LogLine("warning: the TLS key " + path +
                    " may be read by other users; allow its owner only (chmod 600)");
}

// Raises the soft descriptor limit to the hard one, as a server with many
// connections needs, and warns when even that is short of what
// `max_connections` sessions may hold: their sockets and, in remote mode, up
// to two database connections with an event connection each.
void RaiseDescriptorLimit(std::size_t max_connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr std::size_t kPerSession = 5;
  constexpr std::size_t kForTheProcess = 64;
  if (max_connections == 0 || limit.rlim_cur == RLIM_INFINITY) return;
  if (limit.rlim_cur < max_connections * kPerSession + kForTheProcess)
    remote::LogLine("the descriptor limit of " + std::to_string(limit.rlim_cur) +
                    " may be reached before MaxConnections (" + std::to_string(max_connections) +
                    ") sessions; then new connections wait until descriptors free up");
}

}  // namespace

std::string ConfigFilePath(const std::string& program_path) {
  std::filesystem::path p(program_path);
  p.replace_extension(".ini");
  return p.string();
}

TServerContainer1::TServerContainer1(shell::Application& application, std::string program_path)
    : application_(application), program_path_(std::move(program_path)) {
  // Published before the server starts: sessions reach the container from
  // their first request on.
  ServerContainer1 = this;
  // Settings from the design: nothing listens until the creation handler
  // has set the port; no idle threads in reserve, no thread limit; one
  // compression filter; keep-alive 30 s idle, probes every 100 ms (Linux
  // rounds to whole seconds); every local address.
  DSServer1.auto_start = false;
  DSServer1.channel_queue_size = 100;
  DSServer1.channel_response_timeout_ms = 30000;
  DSTCPServerTransport1.server = &DSServer1;
  DSTCPServerTransport1.server_class = &DSServerClass1;
  DSTCPServerTransport1.pool_size = 0;
  DSTCPServerTransport1.max_threads = 0;
  DSTCPServerTransport1.filters = {{"ZLibCompression", {{"CompressMoreThan", "1024"}}}};
  DSTCPServerTransport1.keep_alive_enablement = remote::KeepAliveEnablement::kaEnabled;
  DSTCPServerTransport1.keep_alive_time_ms = 30000;
  DSTCPServerTransport1.keep_alive_interval_ms = 100;
  DSTCPServerTransport1.timeouts.write_ms = DSServer1.channel_response_timeout_ms;
  // Ample for a delta of 10,000 rows, and a read of that size streams in
  // small pieces; the configuration file may raise it.
  DSTCPServerTransport1.limits.max_message_bytes = kDefaultMaxMessageBytes;
  DSTCPServerTransport1.limits.max_frame_bytes = kDefaultMaxMessageBytes;
  DSTCPServerTransport1.server_version = kBrevantVersionText;
  DSServer1.AddTransport(&DSTCPServerTransport1);
  DSServerClass1.server = &DSServer1;
  DSServerClass1.life_cycle = "Session";
  DSServerClass1.on_get_class = [this](remote::ServerClass& sender,
                                       const remote::ServerClassInfo*& cls) {
    DSServerClass1GetClass(sender, cls);
  };
  try {
    DataModuleCreate();
  } catch (const std::exception& e) {
    application_.HandleException(e);
  }
}

TServerContainer1::~TServerContainer1() {
  DataModuleDestroy();
  admin_.reset();  // it lists the transport's sessions
  DSServer1.Stop();
  metrics_.reset();
  if (ServerContainer1 == this) ServerContainer1 = nullptr;
}

bool TServerContainer1::Synchronize(std::function<void()> task) {
  return application_.loop().Post(std::move(task));
}

void TServerContainer1::DataModuleCreate() {
  const std::string ini_path = ConfigFilePath(program_path_);
  int port;
  std::string metrics_address, admin_socket;
  {
    // A missing file, section or key reads as the default.
    INIReader ini(ini_path);
    port = StrToInt(ini.Get("客户端", "Port", "211"));
    DSTCPServerTransport1.address = ini.Get("客户端", "ListenAddress", "");
    DSTCPServerTransport1.limits.max_message_bytes =
        SizeSetting(ini, "MaxMessageBytes", DSTCPServerTransport1.limits.max_message_bytes,
                    remote::kLargestJsonText);
    DSTCPServerTransport1.limits.max_frame_bytes = SizeSetting(
        ini, "MaxFrameBytes", DSTCPServerTransport1.limits.max_frame_bytes, 0xFFFFFFFFu);
    DSTCPServerTransport1.max_buffered_bytes =
        SizeSetting(ini, "MaxBufferedBytes", DSTCPServerTransport1.max_buffered_bytes,
                    std::numeric_limits<std::size_t>::max());
    DSTCPServerTransport1.max_connections =
        CountSetting(ini, "MaxConnections", DSTCPServerTransport1.max_connections);
    DSTCPServerTransport1.max_connections_per_address = CountSetting(
        ini, "MaxConnectionsPerAddress", DSTCPServerTransport1.max_connections_per_address);
    remote::TlsServerSettings tls{ini.Get("客户端", "TlsCertificate", ""),
                                  ini.Get("客户端", "TlsKey", ""),
                                  ini.Get("客户端", "TlsClientCa", "")};
    if (!tls.certificate_file.empty() || !tls.key_file.empty()) {
      if (tls.certificate_file.empty() || tls.key_file.empty())
        throw std::invalid_argument("TLS needs both TlsCertificate and TlsKey");
      WarnIfOthersMayRead(tls.key_file);
      DSTCPServerTransport1.tls = remote::TlsContext::ForServer(tls);
    } else if (!tls.client_ca_file.empty()) {
      throw std::invalid_argument("TlsClientCa needs TlsCertificate and TlsKey");
    }
    metrics_address = ini.Get("Metrics", "ListenAddress", "");
    admin_socket = ini.Get("Admin", "Socket", "");
  }
  // Both are on only when configured, and ready before the first session.
  if (!metrics_address.empty()) {
    metrics_ = std::make_unique<remote::MetricsEndpoint>();
    try {
      metrics_->Start(metrics_address);
    } catch (const std::exception& e) {
      metrics_.reset();
      throw std::runtime_error("cannot serve metrics on " + metrics_address + ": " + e.what());
    }
    remote::LogLine("metrics on http://" + metrics_address + "/metrics");
  }
  if (!admin_socket.empty()) {
    DSTCPServerTransport1.track_requests = true;
    admin_ = std::make_unique<remote::AdminSocket>(
        [this] { return DSTCPServerTransport1.Sessions(); });
    try {
      admin_->Start(admin_socket);
    } catch (const std::exception& e) {
      admin_.reset();
      throw std::runtime_error("cannot open the admin socket " + admin_socket + ": " + e.what());
    }
    remote::LogLine("admin socket " + admin_socket);
  }
  DSTCPServerTransport1.port = port;
  RaiseDescriptorLimit(DSTCPServerTransport1.max_connections);
  try {
    DSServer1.Start();
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + e.what());
  }
  remote::LogLine("listening on " +
                  (DSTCPServerTransport1.address.empty() ? std::string("all addresses")
                                                         : DSTCPServerTransport1.address) +
                  ", port " + std::to_string(DSTCPServerTransport1.bound_port()) +
                  (DSTCPServerTransport1.tls ? " (TLS)" : ""));
}

void TServerContainer1::DataModuleDestroy() {}

void TServerContainer1::DSServerClass1GetClass(remote::ServerClass&,
                                               const remote::ServerClassInfo*& PersistentClass) {
  PersistentClass = &TServerMethods1::ClassInfo();
}
