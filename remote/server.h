// The remote-call server: a Server with its TCP transport and its server
// class, wired together the way a container sets them up.
//
// Threads: Start/Stop are called from one controlling thread (the main
// thread). The transport accepts on a listening thread and serves each
// connection on a thread created for it (no pool). Connections over a cap
// are told so in a fatal error and closed at once. BroadcastMessage may be
// called from any thread.
#ifndef VELKARO_REMOTE_SERVER_H_
#define VELKARO_REMOTE_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "remote/callback_hub.h"
#include "remote/frame_codec.h"
#include "remote/message_budget.h"
#include "remote/message_channel.h"
#include "remote/server_class.h"
#include "remote/session_activity.h"
#include "remote/socket_io.h"
#include "remote/tls.h"

namespace remote {

class Server;

// Hands every new session the class to instantiate.
class ServerClass {
 public:
  Server* server = nullptr;
  std::string life_cycle = "Session";  // one instance per session
  // Sets the class to instantiate; called for every new session.
  std::function<void(ServerClass& sender, const ServerClassInfo*& persistent_class)> on_get_class;
};

struct TransportFilter {
  std::string id;                                 // "ZLibCompression"
  std::map<std::string, std::string> properties;  // "CompressMoreThan" -> "1024"
};

enum class KeepAliveEnablement { kaDefault, kaEnabled, kaDisabled };

class TcpServerTransport {
 public:
  TcpServerTransport() = default;
  ~TcpServerTransport();
  TcpServerTransport(const TcpServerTransport&) = delete;
  TcpServerTransport& operator=(const TcpServerTransport&) = delete;

  Server* server = nullptr;
  ServerClass* server_class = nullptr;
  int port = 211;
  std::string address;  // empty: all local addresses
  int pool_size = 10;   // idle threads kept in reserve; only 0 is supported (thread per connection)
  int max_threads = 0;  // 0: no limit
  // Open sessions at most, in all and from one address (0: no limit).
  std::size_t max_connections = 1000;
  std::size_t max_connections_per_address = 250;
  // Whether Sessions() tells each session's requests (counted, and the one
  // running); off, requests cost nothing for it.
  bool track_requests = false;
  // Memory that large messages of all sessions may occupy at once.
  std::size_t max_buffered_bytes = kDefaultMessageBudgetBytes;
  std::vector<TransportFilter> filters;
  KeepAliveEnablement keep_alive_enablement = KeepAliveEnablement::kaDefault;
  int keep_alive_time_ms = 300000;
  int keep_alive_interval_ms = 100;
  FrameLimits limits;        // compression threshold comes from the filter
  ChannelTimeouts timeouts;  // deadlines of blocking reads and writes
  int handshake_timeout_ms = 30000;
  std::string server_version;  // reported in the handshake
  // When set, every connection starts with a TLS handshake.
  std::shared_ptr<TlsContext> tls;

  // Opens the listener and starts accepting. Throws std::system_error
  // (port in use, not permitted) or std::invalid_argument (bad settings).
  void Start();
  // Closes the listener and every connection at once, then waits until every
  // session has ended and its module is freed.
  void Stop();
  bool active() const { return listener_.valid(); }
  std::uint16_t bound_port() const { return bound_port_; }
  std::size_t ConnectionCount() const;
  // Every open session as SessionActivity::Snapshot describes it, oldest first.
  nlohmann::json Sessions() const;
  // Bytes of large messages held now (for tests and diagnostics).
  std::size_t BufferedBytes() const { return budget_ ? budget_->in_use() : 0; }

 private:
  struct Connection {
    std::uint64_t id = 0;
    std::string address;  // the peer's address without its port
    std::shared_ptr<MessageChannel> channel;
    std::unique_ptr<SessionActivity> activity;
    std::thread thread;
    bool done = false;  // GUARDED_BY(mu_)
    std::list<std::unique_ptr<Connection>>::iterator self;  // its place in connections_
  };
  // A refused connection: told why, then closed once its peer had a moment
  // to read that, so that the message is not lost to a reset.
  struct Refused {
    Socket socket;
    std::chrono::steady_clock::time_point close_at;
  };
  void AcceptLoop();
  // Why a new connection from `address` may not be served now, or empty.
  std::string CapReached(const std::string& address) const;  // REQUIRES: mu_ held
  void Refuse(Socket socket, const std::string& why);
  void CloseRefused(bool all);
  void Serve(Connection& connection, const ServerClassInfo* cls);
  void ReapFinished();

  Socket listener_;
  std::uint16_t bound_port_ = 0;
  std::thread accept_thread_;
  FrameLimits effective_limits_;
  std::unique_ptr<MessageBudget> budget_;
  std::list<Refused> refused_;  // used by the accepting thread only
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;  // GUARDED_BY(mu_)
  // Counted as sessions start and end, so that accepting never walks the list.
  std::size_t active_ = 0;                                    // GUARDED_BY(mu_)
  std::unordered_map<std::string, std::size_t> per_address_;  // GUARDED_BY(mu_)
  std::vector<Connection*> finished_;  // ended, to be joined and freed; GUARDED_BY(mu_)
  std::uint64_t next_id_ = 1;                           // GUARDED_BY(mu_)
  bool stopping_ = false;                               // GUARDED_BY(mu_)
  std::condition_variable stop_cv_;                     // signalled when stopping_ is set
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool auto_start = true;
  std::size_t channel_queue_size = kDefaultChannelQueueSize;
  int channel_response_timeout_ms = 30000;

  void AddTransport(TcpServerTransport* transport) { transports_.push_back(transport); }
  // Starts every transport; on failure the ones already started are stopped
  // again and the error propagates.
  void Start();
  void Stop();
  bool started() const { return started_; }

  // Queues msg for the callbacks registered under callback_id that listen on
  // channel_name; returns at once. Returns how many callbacks got it.
  int BroadcastMessage(const std::string& channel_name, const std::string& callback_id,
                       const nlohmann::json& msg, int arg_type = 1);
  CallbackHub& hub() { return *hub_; }

 private:
  std::vector<TcpServerTransport*> transports_;
  std::unique_ptr<CallbackHub> hub_ = std::make_unique<CallbackHub>();
  bool started_ = false;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_SERVER_H_
