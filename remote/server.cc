// Listener, connection threads and session life cycle of the remote server.
#include "remote/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "remote/channel_outbox.h"
#include "remote/json_document.h"
#include "remote/json_writer.h"
#include "remote/log.h"
#include "remote/request_dispatcher.h"

namespace remote {
namespace {

std::string PeerName(const Socket& s) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string FatalError(const std::string& message) {
  std::string out;
  JsonWriter w(out);
  w.StartObject();
  w.Key("id");
  w.Null();
  w.Key("error");
  w.StartObject();
  w.Key("class");
  w.String("EProtocolError");
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.Key("fatal");
  w.Bool(true);
  w.EndObject();
  return out;
}

}  // namespace

TcpServerTransport::~TcpServerTransport() { Stop(); }

void TcpServerTransport::Start() {
  if (listener_.valid()) return;
  if (!server || !server_class) throw std::invalid_argument("transport has no server or class");
  if (port < 0 || port > 65535)
    throw std::invalid_argument("port " + std::to_string(port) + " is out of range 0..65535");
  if (pool_size != 0)
    throw std::invalid_argument("only PoolSize 0 is supported: one thread per connection");
  if (limits.max_message_bytes > kLargestJsonText)
    throw std::invalid_argument("MaxMessageBytes may be at most " +
                                std::to_string(kLargestJsonText));
  effective_limits_ = limits;
  effective_limits_.compress_more_than = static_cast<std::size_t>(-1);
  for (const auto& f : filters) {
    if (f.id != "ZLibCompression") throw std::invalid_argument("unknown filter " + f.id);
    auto it = f.properties.find("CompressMoreThan");
    effective_limits_.compress_more_than =
        it == f.properties.end() ? 1024 : static_cast<std::size_t>(std::stoul(it->second));
  }
  listener_ = Listen(address, static_cast<std::uint16_t>(port));
  bound_port_ = LocalPort(listener_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void TcpServerTransport::Stop() {
  if (!listener_.valid()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& c : connections_) c->channel->Shutdown();
  }
  listener_.Shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  listener_.Close();
  std::list<std::unique_ptr<Connection>> remaining;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : connections_) c->channel->Shutdown();  // accepted while stopping
    remaining.swap(connections_);
  }
  for (auto& c : remaining)
    if (c->thread.joinable()) c->thread.join();
}

std::size_t TcpServerTransport::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& c : connections_) n += !c->done;
  return n;
}

void TcpServerTransport::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void TcpServerTransport::AcceptLoop() {
  for (;;) {
    // Wake up now and then to free the descriptors and threads of ended
    // sessions even when no one connects.
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) == 0) {
      ReapFinished();
      continue;
    }
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      if (errno == EINVAL) return;  // listener shut down
      LogLine(std::string("accept failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors
      continue;
    }
    Socket socket(fd);
    ReapFinished();
    const ServerClassInfo* cls = nullptr;
    try {
      if (server_class->on_get_class) server_class->on_get_class(*server_class, cls);
    } catch (const std::exception& e) {
      LogLine(std::string("no session class: ") + e.what());
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    std::size_t active = 0;
    for (const auto& c : connections_) active += !c->done;
    if (!cls || (max_threads > 0 && active >= static_cast<std::size_t>(max_threads))) {
      LogLine(cls ? "connection refused: thread limit reached" : "connection refused");
      continue;
    }
    auto conn = std::make_unique<Connection>();
    conn->id = next_id_++;
    if (keep_alive_enablement == KeepAliveEnablement::kaEnabled)
      ApplyKeepAlive(socket, {keep_alive_time_ms, keep_alive_interval_ms, 9});
    conn->channel =
        std::make_shared<MessageChannel>(std::move(socket), effective_limits_, timeouts);
    Connection* raw = conn.get();
    connections_.push_back(std::move(conn));
    try {
      raw->thread = std::thread([this, raw, cls] { Serve(*raw, cls); });
    } catch (const std::system_error& e) {
      // Out of threads or address space: this connection is closed, the
      // others go on.
      LogLine(std::string("connection refused: cannot start its thread: ") + e.what());
      connections_.pop_back();
    }
  }
}

void TcpServerTransport::Serve(Connection& conn, const ServerClassInfo* cls) {
  MessageChannel& channel = *conn.channel;
  const std::string peer = PeerName(channel.socket());
  std::unique_ptr<SessionModule> module;
  std::unique_ptr<RequestDispatcher> dispatcher;
  std::shared_ptr<MessageChannel> channel_ref = conn.channel;
  CallbackHub& hub = server->hub();
  std::size_t queue_size = server->channel_queue_size;
  auto make_outlet = [&hub, channel_ref, queue_size] {
    return std::make_shared<CallbackOutlet>(*channel_ref, queue_size,
                                            [&hub, channel_ref](CallbackOutlet* outlet) {
                                              hub.UnregisterAll(outlet);
                                              channel_ref->Shutdown();
                                            });
  };
  std::string end_reason = "closed";
  try {
    module = cls->create();
    module->set_session_id(conn.id);
    LogLine("session " + std::to_string(conn.id) + " opened from " + peer);
    // The peer must introduce itself promptly, in a small message; then it
    // may idle for as long as keep-alive finds it alive.
    FrameLimits hello_limits = effective_limits_;
    hello_limits.max_frame_bytes = std::min(hello_limits.max_frame_bytes, kMaxHelloBytes);
    hello_limits.max_message_bytes = std::min(hello_limits.max_message_bytes, kMaxHelloBytes);
    std::string hello = channel.Read(handshake_timeout_ms, hello_limits);
    std::optional<std::size_t> threshold;
    if (effective_limits_.compress_more_than != static_cast<std::size_t>(-1))
      threshold = effective_limits_.compress_more_than;
    HelloOptions options;
    channel.Write(AnswerHello(std::move(hello), conn.id, server_version, threshold, &options));
    dispatcher = std::make_unique<RequestDispatcher>(*cls, *module, hub, make_outlet);
    dispatcher->set_stream_reads(options.stream);
    ChannelOutbox outbox(channel);
    std::string owned;
    for (;;) {
      std::string_view text = channel.ReadBorrowed(-1, channel.limits(), owned);
      dispatcher->Handle(text, owned, outbox);
    }
  } catch (const ConnectionClosed& e) {
    end_reason = e.what();
  } catch (const ProtocolError& e) {
    end_reason = std::string("protocol error: ") + e.what();
    try {
      channel.Write(FatalError(e.what()));
      channel.socket().FinishGracefully(200);
    } catch (...) {
    }
  } catch (const std::exception& e) {
    end_reason = std::string("error: ") + e.what();
    try {
      channel.Write(FatalError(e.what()));
    } catch (...) {
    }
  } catch (...) {
    end_reason = "unknown error";
  }
  channel.Shutdown();
  if (dispatcher) dispatcher->DropCallbacks();
  dispatcher.reset();  // releases this session's outlet
  try {
    module.reset();  // runs the module's destruction handler on this thread
  } catch (...) {
    LogLine("session " + std::to_string(conn.id) + ": error while freeing the session");
  }
  LogLine("session " + std::to_string(conn.id) + " ended: " + end_reason);
  conn.done = true;
}

void Server::Start() {
  std::vector<TcpServerTransport*> started;
  try {
    for (auto* t : transports_) {
      t->Start();
      started.push_back(t);
    }
  } catch (...) {
    for (auto* t : started) t->Stop();
    throw;
  }
  started_ = true;
}

void Server::Stop() {
  for (auto* t : transports_) t->Stop();
  started_ = false;
}

int Server::BroadcastMessage(const std::string& channel_name, const std::string& callback_id,
                             const nlohmann::json& msg, int arg_type) {
  return hub_->BroadcastMessage(channel_name, callback_id, msg, arg_type);
}

}  // namespace remote
