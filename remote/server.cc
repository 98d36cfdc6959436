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
#include "remote/metrics.h"
#include "remote/request_dispatcher.h"

namespace remote {
namespace {

// Defaults to host "?" and port 0 whenever the peer cannot be determined.
struct PeerAddress {
  std::string host = "?";
  int port = 0;
  std::string Name() const { return host + ":" + std::to_string(port); }
};

// When getpeername fails, the defaults are kept. An address family other than IPv4 or IPv6 gives
// host "?" and port 0. Ports are converted from network byte order.
PeerAddress PeerOf(const Socket& s) {
  PeerAddress peer;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return peer;
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    peer.port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    peer.port = ntohs(in->sin6_port);
  }
  peer.host = host;
  return peer;
}

// Builds {"id":null,"error":{"class":...,"message":...},"fatal":true}, the last message sent
// before the server ends a connection. The id is null because the error belongs to no request.
std::string FatalError(const char* error_class, const std::string& message) {
  std::string out;
  JsonWriter w(out);
  w.StartObject();
  w.Key("id");
  w.Null();
  w.Key("error");
  w.StartObject();
  w.Key("class");
  w.String(error_class);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.Key("fatal");
  w.Bool(true);
  w.EndObject();
  return out;
}

// Refused connections waiting for their peer to read why; beyond this many
// the oldest is closed at once, so that refusing never holds many descriptors.
constexpr std::size_t kMaxRefusedWaiting = 64;
// How long a refused socket stays open so its peer can read the reason.
constexpr auto kRefusedLinger = std::chrono::seconds(1);
// Out of descriptors, accepting pauses this long at first, doubling up to
// the longest; ended sessions are reaped meanwhile, which frees descriptors.
constexpr int kFirstAcceptPauseMs = 50;
constexpr int kLongestAcceptPauseMs = 1000;
// While accepting keeps failing, the failure is logged at most once per this interval.
constexpr auto kAcceptFailureReportInterval = std::chrono::seconds(10);

}  // namespace

// Stop returns at once when the transport was never started, so destroying an unstarted transport
// is fine.
TcpServerTransport::~TcpServerTransport() { Stop(); }

// A second Start while listening does nothing. The settings are checked before binding, so a throw
// here leaves the transport stopped.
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
  if (max_buffered_bytes < kUncountedMessageBytes)
    throw std::invalid_argument("MaxBufferedBytes must be at least " +
                                std::to_string(kUncountedMessageBytes));
  // One budget shared by every channel of this transport bounds the bytes they buffer together.
  budget_ = std::make_unique<MessageBudget>(max_buffered_bytes);
  effective_limits_ = limits;
  // The size_t maximum means no compression. Each ZLibCompression filter sets the threshold, 1024
  // when it has no CompressMoreThan; with several such filters, the last one wins. A non-numeric
  // value makes stoul throw, so Start fails.
  effective_limits_.compress_more_than = static_cast<std::size_t>(-1);
  for (const auto& f : filters) {
    if (f.id != "ZLibCompression") throw std::invalid_argument("unknown filter " + f.id);
    auto it = f.properties.find("CompressMoreThan");
    effective_limits_.compress_more_than =
        it == f.properties.end() ? 1024 : static_cast<std::size_t>(std::stoul(it->second));
  }
  listener_ = Listen(address, static_cast<std::uint16_t>(port));
  // Read back from the socket, so a requested port of 0 reports the port actually bound.
  bound_port_ = LocalPort(listener_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reset under mu_ before the accept thread starts, so a transport can be started again after
    // Stop.
    stopping_ = false;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// Order matters. Shutting the channels makes the session threads' reads fail, and notify_all wakes
// a paused accept loop. Shutting the listener wakes accept itself. Only after the accept thread is
// joined is the connection list final. The threads are joined outside mu_ because each Serve takes
// mu_ as its last step.
void TcpServerTransport::Stop() {
  if (!listener_.valid()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& c : connections_) c->channel->Shutdown();
  }
  stop_cv_.notify_all();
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    // finished_ holds raw pointers to connections that `remaining` now owns and that have been
    // joined. Left in place, a later ReapFinished would use them after they are freed.
    finished_.clear();  // they were in `remaining`
  }
  CloseRefused(true);
}

std::size_t TcpServerTransport::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

// Lists activity snapshots of the connections whose Serve has not yet finished, under mu_ so the
// list cannot change meanwhile.
nlohmann::json TcpServerTransport::Sessions() const {
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : connections_)
    if (!c->done) list.push_back(c->activity->Snapshot());
  return list;
}

// Serve appends its connection to finished_ as its very last step under mu_. The joins therefore
// run outside the lock and wait only for threads that are returning.
void TcpServerTransport::ReapFinished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Connection* c : finished_) {
      // self is the list iterator stored at accept. Moving the unique_ptr out keeps the Connection
      // alive until its thread is joined, and erase then drops the emptied slot.
      finished.push_back(std::move(*c->self));
      connections_.erase(c->self);
    }
    finished_.clear();
  }
  for (auto& c : finished) c->thread.join();
}

// Called with mu_ held. Returns the refusal text, or an empty string when the connection may be
// served. A limit of 0 means no limit; for example, with max_connections 10 and 10 active, the
// server is busy.
std::string TcpServerTransport::CapReached(const std::string& address) const {
  const std::size_t active = active_;
  auto it = per_address_.find(address);
  const std::size_t from_address = it == per_address_.end() ? 0 : it->second;
  if (max_connections > 0 && active >= max_connections)
    return "the server is busy: it serves at most " + std::to_string(max_connections) +
           " connections; try again later";
  if (max_connections_per_address > 0 && from_address >= max_connections_per_address)
    return "too many connections from " + address + ": at most " +
           std::to_string(max_connections_per_address) + " are served";
  if (max_threads > 0 && active >= static_cast<std::size_t>(max_threads))
    return "the server is busy: its thread limit is reached; try again later";
  return {};
}

// The reason is written within 100 ms and the writing side is shut down, so the peer reads the
// message and then end of stream. The socket stays open in refused_ until CloseRefused drops it.
void TcpServerTransport::Refuse(Socket socket, const std::string& why) {
  // Over TLS the reason would need a handshake first, which the accepting
  // thread does not wait for: the connection is just closed.
  if (tls) return;
  try {
    std::string frame = EncodeFrame(FatalError("EServerBusy", why), effective_limits_);
    socket.WriteAll(frame.data(), frame.size(), 100);  // a fresh socket takes it at once
    ::shutdown(socket.fd(), SHUT_WR);
  } catch (const std::exception&) {
    return;  // the peer is gone already
  }
  // Dropping the oldest entry closes its socket, which keeps refused_ at no more than
  // kMaxRefusedWaiting.
  if (refused_.size() >= kMaxRefusedWaiting) refused_.pop_front();
  refused_.push_back({std::move(socket), std::chrono::steady_clock::now() + kRefusedLinger});
}

// Only the accept thread, or Stop after joining it, touches refused_, so no lock is taken. An
// entry is closed when all is set, its peer has closed or failed, or its linger time is over.
void TcpServerTransport::CloseRefused(bool all) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = refused_.begin(); it != refused_.end();) {
    // Whatever the peer sent (its hello) is read and dropped: closing with
    // unread data would reset the connection and lose the message to it.
    char sink[4096];
    ssize_t got;
    while ((got = ::recv(it->socket.fd(), sink, sizeof sink, MSG_DONTWAIT)) > 0) {
    }
    // recv returning 0 is an orderly close. Any error other than would-block means the peer is
    // gone.
    bool peer_done = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (all || peer_done || now >= it->close_at) {
      it = refused_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpServerTransport::AcceptLoop() {
  using Clock = std::chrono::steady_clock;
  int pause_ms = 0;  // > 0 while accepting fails for want of descriptors
  unsigned long failures = 0;
  Clock::time_point next_report{};
  for (;;) {
    // Ended sessions are reaped first, whatever accept does: their
    // descriptors and threads are what a full server needs back.
    ReapFinished();
    CloseRefused(false);
    // After a descriptor failure, wait on stop_cv_ instead of poll, so Stop ends the pause at
    // once. Then accept is tried directly.
    if (pause_ms > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      if (stop_cv_.wait_for(lock, std::chrono::milliseconds(pause_ms), [this] { return stopping_; }))
        return;
    } else {
      // Wake up now and then to reap even when no one connects.
      pollfd p{listener_.fd(), POLLIN, 0};
      // Polls every 100 ms while refused sockets wait, so their linger is checked often, and every
      // second otherwise.
      if (::poll(&p, 1, refused_.empty() ? 1000 : 100) == 0) continue;
    }
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      // These errors are transient and are retried at once, without a pause.
      if (error == EINTR || error == ECONNABORTED || error == EAGAIN) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      // accept on a listener that has been shut down fails with EINVAL.
      if (error == EINVAL) return;  // listener shut down
      // Out of descriptors or kernel memory: keep serving the sessions there
      // are, and try again after a pause. Logged once per interval.
      CloseRefused(true);
      // Pauses grow 50, 100, 200, 400, 800 ms, then stay at 1000 ms.
      pause_ms = pause_ms == 0 ? kFirstAcceptPauseMs : std::min(2 * pause_ms, kLongestAcceptPauseMs);
      ++failures;
      if (Clock::now() >= next_report) {
        LogLine(std::string("accept failed: ") + std::strerror(error) + "; " +
                std::to_string(ConnectionCount()) +
                " sessions are served on; new connections wait until descriptors free up");
        next_report = Clock::now() + kAcceptFailureReportInterval;
      }
      continue;
    }
    // The first success after a pause logs the recovery and resets the pause, the failure count
    // and the report time.
    if (pause_ms > 0) {
      LogLine("accepting connections again after " + std::to_string(failures) +
              " failed attempts");
      pause_ms = 0;
      failures = 0;
      next_report = {};
    }
    Socket socket(fd);
    PeerAddress peer = PeerOf(socket);
    // cls stays null when on_get_class is unset, leaves it unset, or throws; the connection is
    // then refused.
    const ServerClassInfo* cls = nullptr;
    try {
      if (server_class->on_get_class) server_class->on_get_class(*server_class, cls);
    } catch (const std::exception& e) {
      LogLine(std::string("no session class: ") + e.what());
    }
    std::string refusal;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      refusal = cls ? CapReached(peer.host) : "the server cannot open a session now";
      if (refusal.empty()) {
        auto conn = std::make_unique<Connection>();
        conn->id = next_id_++;
        conn->address = peer.host;
        conn->activity = std::make_unique<SessionActivity>(conn->id, peer.Name());
        if (keep_alive_enablement == KeepAliveEnablement::kaEnabled)
          ApplyKeepAlive(socket, {keep_alive_time_ms, keep_alive_interval_ms, 9});
        conn->channel = std::make_shared<MessageChannel>(std::move(socket), effective_limits_,
                                                         timeouts, budget_.get());
        Connection* raw = conn.get();
        connections_.push_back(std::move(conn));
        // Lets ReapFinished erase this entry without searching. List iterators stay valid while
        // other entries are added or removed.
        raw->self = std::prev(connections_.end());
        try {
          // The counters are raised while mu_ is still held, and Serve lowers them only under mu_,
          // so they cannot go below zero.
          raw->thread = std::thread([this, raw, cls] { Serve(*raw, cls); });
          ++active_;
          ++per_address_[raw->address];
        } catch (const std::system_error& e) {
          // Out of threads or address space: this connection is closed, the
          // others go on.
          LogLine(std::string("connection refused: cannot start its thread: ") + e.what());
          // The thread never started and the counters were not raised. Dropping the entry closes
          // its channel and socket.
          connections_.pop_back();
        }
        continue;
      }
    }
    LogLine("connection from " + peer.Name() + " refused: " + refusal);
    if (Metrics* metrics = Metrics::IfEnabled())
      metrics->sessions_refused.fetch_add(1, std::memory_order_relaxed);
    // Runs outside mu_ because it writes to the socket for up to 100 ms.
    Refuse(std::move(socket), refusal);
  }
}

// Runs on the connection's own thread: module creation, optional TLS, hello, then requests until
// an exception ends the loop, then cleanup and bookkeeping.
void TcpServerTransport::Serve(Connection& conn, const ServerClassInfo* cls) {
  MessageChannel& channel = *conn.channel;
  const std::string peer = PeerOf(channel.socket()).Name();
  std::unique_ptr<SessionModule> module;
  std::unique_ptr<RequestDispatcher> dispatcher;
  // Copied into the outlet lambdas, so the channel stays alive for as long as an outlet refers to
  // it.
  std::shared_ptr<MessageChannel> channel_ref = conn.channel;
  CallbackHub& hub = server->hub();
  std::size_t queue_size = server->channel_queue_size;
  // Given to the dispatcher as its outlet factory. The handler each outlet gets unregisters it
  // from the hub and shuts the channel down.
  auto make_outlet = [&hub, channel_ref, queue_size] {
    return std::make_shared<CallbackOutlet>(*channel_ref, queue_size,
                                            [&hub, channel_ref](CallbackOutlet* outlet) {
                                              hub.UnregisterAll(outlet);
                                              channel_ref->Shutdown();
                                            });
  };
  std::string end_reason = "closed";
  Metrics* metrics = Metrics::IfEnabled();
  if (metrics) {
    metrics->sessions_opened.fetch_add(1, std::memory_order_relaxed);
    metrics->sessions_open.fetch_add(1, std::memory_order_relaxed);
  }
  try {
    module = cls->create();
    module->set_session_id(conn.id);
    conn.activity->SetModule(module.get());
    LogLine("session " + std::to_string(conn.id) + " opened from " + peer);
    // The peer must introduce itself promptly, in a small message; then it
    // may idle for as long as keep-alive finds it alive.
    if (tls) channel.socket().StartTls(tls, "", handshake_timeout_ms);
    // The hello is read under limits no larger than kMaxHelloBytes.
    FrameLimits hello_limits = effective_limits_;
    hello_limits.max_frame_bytes = std::min(hello_limits.max_frame_bytes, kMaxHelloBytes);
    hello_limits.max_message_bytes = std::min(hello_limits.max_message_bytes, kMaxHelloBytes);
    std::string hello = channel.Read(handshake_timeout_ms, hello_limits);
    std::optional<std::size_t> threshold;
    // The size_t maximum means no ZLibCompression filter, announced as a null threshold.
    if (effective_limits_.compress_more_than != static_cast<std::size_t>(-1))
      threshold = effective_limits_.compress_more_than;
    HelloOptions options;
    channel.Write(AnswerHello(std::move(hello), conn.id, server_version, threshold, &options));
    dispatcher = std::make_unique<RequestDispatcher>(*cls, *module, hub, make_outlet);
    dispatcher->set_stream_reads(options.stream);
    if (track_requests) dispatcher->set_activity(conn.activity.get());
    ChannelOutbox outbox(channel);
    std::string owned;
    for (;;) {
      // A timeout of -1 means reads wait indefinitely, so the loop ends only through an exception.
      std::string_view text = channel.ReadBorrowed(-1, channel.limits(), owned);
      dispatcher->Handle(text, owned, outbox);
    }
  } catch (const ConnectionClosed& e) {
    end_reason = e.what();
  } catch (const MessageBudgetExhausted& e) {
    end_reason = std::string("server busy: ") + e.what();
    try {
      channel.Write(FatalError("EServerBusy", e.what()));
      channel.socket().FinishGracefully(200);
    } catch (...) {
    }
  } catch (const ProtocolError& e) {
    end_reason = std::string("protocol error: ") + e.what();
    try {
      channel.Write(FatalError("EProtocolError", e.what()));
      channel.socket().FinishGracefully(200);
    } catch (...) {
    }
  } catch (const std::exception& e) {
    end_reason = std::string("error: ") + e.what();
    try {
      channel.Write(FatalError("EProtocolError", e.what()));
    } catch (...) {
    }
  } catch (...) {
    end_reason = "unknown error";
  }
  // Order: shut the channel, drop callback registrations, release the outlet with the dispatcher,
  // detach the module from the activity, then free the module.
  channel.Shutdown();
  if (dispatcher) dispatcher->DropCallbacks();
  dispatcher.reset();  // releases this session's outlet
  conn.activity->SetModule(nullptr);
  try {
    module.reset();  // runs the module's destruction handler on this thread
  } catch (...) {
    LogLine("session " + std::to_string(conn.id) + ": error while freeing the session");
  }
  LogLine("session " + std::to_string(conn.id) + " ended: " + end_reason);
  if (metrics) metrics->sessions_open.fetch_sub(1, std::memory_order_relaxed);
  // Once conn is in finished_, the accept thread may join and destroy it. Nothing here touches
  // conn after the lock is released.
  std::lock_guard<std::mutex> lock(mu_);
  conn.done = true;
  --active_;
  if (--per_address_[conn.address] == 0) per_address_.erase(conn.address);
  finished_.push_back(&conn);
}

// When any transport fails to start, the ones already started are stopped and the error is
// rethrown, leaving started_ false.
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
