// Client library for Brevant: connects over TCP, calls server methods and
// provider requests, reads large results piece by piece, and receives
// callback pushes.
//
// Threads: all methods may be called from any thread. Until a callback is
// registered, a call writes its request and reads its answer on the calling
// thread (calls from several threads take turns). From the first
// RegisterCallback on, a reader thread takes every message, runs push
// handlers (one at a time; they must not block for long) and hands answers
// to their callers by id. Destroying the client closes the connection and
// joins the reader.
#ifndef VELKARO_CLIENT_BREVANT_CLIENT_H_
#define VELKARO_CLIENT_BREVANT_CLIENT_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/tls.h"
#include "remote/data_packet.h"
#include "remote/json_document.h"
#include "remote/message_channel.h"

namespace brevant {

// An error the server returned for a request. The session is still usable.
class RemoteError : public std::runtime_error {
 public:
  RemoteError(std::string error_class, const std::string& message)
      : std::runtime_error(message), error_class_(std::move(error_class)) {}
  const std::string& error_class() const { return error_class_; }

 private:
  std::string error_class_;
};

// The connection is gone (closed, deadline passed, or the server ended it).
class ConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Push {
  std::string channel;
  std::string callback_id;
  int arg_type = 1;
  nlohmann::json value;
  bool dropped = false;  // the server dropped this callback (its queue overflowed)
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 211;
  int connect_timeout_ms = 10000;
  int call_timeout_ms = 120000;  // waiting for one message of an answer
  remote::FrameLimits limits;
  // Ask for every read of the session to be streamed (ReadStream asks per
  // request anyway).
  bool stream_reads = false;
  // TLS to a server that offers it; the server's certificate must name
  // `host` and come from `tls.ca_file` (empty: the system's CAs).
  bool tls = false;
  remote::TlsClientSettings tls_settings;
};

struct CallResult {
  nlohmann::json result;
  nlohmann::json by_ref;  // new values of by-reference parameters by name, or null
};

// The head of a data packet read piece by piece.
struct PacketHead {
  std::vector<remote::FieldDesc> fields;
  bool read_only = false;
};

class Client {
 public:
  // Connects and introduces itself. Throws std::system_error or ConnectionLost.
  explicit Client(const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::uint64_t session_id() const { return session_id_; }

  // "TServerMethods1.EchoString" with its parameters in call order. Throws
  // RemoteError for a server-side error, ConnectionLost when disconnected.
  CallResult CallMethod(const std::string& method,
                        const nlohmann::json& params = nlohmann::json::array());
  nlohmann::json Call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::array()) {
    return CallMethod(method, params).result;
  }

  // Provider requests: read (rows -1 for all) as one packet, apply a delta,
  // execute a command text, parameters, and the provider names of the session.
  nlohmann::json Read(const std::string& provider,
                      const nlohmann::json& params = nlohmann::json::object(),
                      std::optional<std::string> command_text = std::nullopt, long long rows = -1);
  nlohmann::json Apply(const std::string& provider, const nlohmann::json& delta,
                       int max_errors = -1);
  nlohmann::json Execute(const std::string& provider, std::optional<std::string> command_text,
                         const nlohmann::json& params = nlohmann::json::object());
  nlohmann::json GetParams(const std::string& provider);
  std::vector<std::string> ListProviders();

  // Reads with a streamed answer: on_head once, then on_rows with the rows of
  // each piece as they arrive (a JSON array of row arrays, valid only during
  // the call). Returns the packet's "more". Throws like Read; when the server
  // fails part way, RemoteError comes after some rows were handed over.
  bool ReadStream(const std::string& provider, const nlohmann::json& params,
                  std::optional<std::string> command_text, long long rows,
                  const std::function<void(const PacketHead&)>& on_head,
                  const std::function<void(remote::JsonView rows)>& on_rows);

  // A dataset's select text with its key fields and update table (SetSQL),
  // and its WHERE condition and ORDER BY list (SetConditions).
  void SetSQL(const std::string& dataset, const std::string& sql,
              const std::string& key_fields = "", const std::string& update_table = "");
  void SetConditions(const std::string& dataset, const std::string& condition,
                     const std::string& order_by = "");
  // Several providers' deltas in one transaction (CDSApplyUpdates). Returns the
  // array as it came back: null for each delta applied, an apply answer for the
  // provider that rejected rows, the delta as sent for the rest. The batch
  // succeeded when every delta sent came back null.
  nlohmann::json ApplyUpdates(const nlohmann::json& deltas,
                              const std::vector<std::string>& providers);

  // Registers a callback on this connection; handler receives its pushes.
  void RegisterCallback(const std::string& callback_id, const std::vector<std::string>& channels,
                        std::function<void(const Push&)> handler);
  bool UnregisterCallback(const std::string& callback_id);

  // Why the connection ended, or empty while it is up.
  std::string LostReason();

  // Sends a raw request object (an "id" is added) and returns the raw
  // response; the pieces of a streamed answer come back merged into one.
  nlohmann::json Request(nlohmann::json request);
  void Close();

 private:
  using Message = std::unique_ptr<remote::JsonDocument>;
  struct Pending {
    std::deque<Message> messages;
  };

  // Sends a request whose members (all but "id", which is added here) the
  // caller writes, and hands every message of its answer to on_message on
  // this thread, the last one included. Throws RemoteError after an error
  // message, ConnectionLost.
  void Exchange(const std::function<void(remote::JsonWriter&)>& write_members,
                const std::function<void(remote::JsonView)>& on_message);
  void Exchange(const nlohmann::json& request,
                const std::function<void(remote::JsonView)>& on_message);
  // Reads one message in direct mode. Throws ConnectionLost.
  Message ReadMessage(int timeout_ms);
  // Handles a push or a fatal error; false for any other message.
  bool HandleUnrequested(remote::JsonView message);
  void StartReader();
  void ReadLoop();
  void FailAll(const std::string& reason);

  ClientOptions options_;
  std::unique_ptr<remote::MessageChannel> channel_;
  std::uint64_t session_id_ = 0;
  std::mutex call_mu_;  // one call at a time while there is no reader thread
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reader_running_ = false;                                       // GUARDED_BY(mu_)
  std::int64_t next_id_ = 1;                                          // GUARDED_BY(mu_)
  std::map<std::int64_t, Pending> pending_;                           // GUARDED_BY(mu_)
  std::map<std::string, std::function<void(const Push&)>> handlers_;  // GUARDED_BY(mu_)
  std::string lost_reason_;                                           // GUARDED_BY(mu_)
};

}  // namespace brevant

#endif  // VELKARO_CLIENT_BREVANT_CLIENT_H_
