// Turns one request message of a session into its answer: server method
// calls by class and method name, provider requests by provider name, and the
// built-in session requests (callbacks, lists). Knows nothing of sockets: the
// answer goes to an Outbox. One dispatcher per session, used on the session's
// thread only.
//
// A read whose client opted into streaming travels as several messages with
// the request's id, each about piece_bytes of JSON text: all but the last
// carry "partial":true. The pieces go to Outbox::SendPiece, which may send
// them on another thread while the provider produces the next rows.
#ifndef VELKARO_REMOTE_REQUEST_DISPATCHER_H_
#define VELKARO_REMOTE_REQUEST_DISPATCHER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/callback_hub.h"
#include "remote/metrics.h"
#include "remote/server_class.h"
#include "remote/session_activity.h"

namespace remote {

constexpr int kProtocolVersion = 1;
constexpr std::string_view kProtocolName = "Brevant";
// Built-in requests that every session understands.
constexpr std::string_view kSessionClass = "Session";
// A hello is a few dozen bytes; a larger one is refused before it is read.
constexpr std::size_t kMaxHelloBytes = 4096;
// JSON text per piece of a streamed answer, before compression.
constexpr std::size_t kDefaultPieceBytes = 256u << 10;
// Largest tree built from a client's small values (provider parameters).
constexpr std::size_t kMaxParamTreeBytes = 16u << 20;

// Where a session's answers go: the connection in the server, a list in tests.
class Outbox {
 public:
  virtual ~Outbox() = default;
  // Sends one message after everything queued before it. Throws
  // ConnectionClosed when the connection is gone.
  virtual void Send(std::string message) = 0;
  // Queues one piece of a streamed answer. May block while earlier pieces
  // wait to be sent. Throws ConnectionClosed when sending failed.
  virtual void SendPiece(std::string message) { Send(std::move(message)); }
  // Work that produces pieces of a streamed answer (writing fetched rows as
  // JSON): runs after everything queued before it, on the sending thread
  // where the outbox has one, and each piece it appends to `pieces` is then
  // sent. May block while earlier work waits. Throws ConnectionClosed when
  // sending failed.
  using PieceWork = std::function<void(std::vector<std::string>& pieces)>;
  virtual void Post(PieceWork work) {
    std::vector<std::string> pieces;
    work(pieces);
    for (std::string& piece : pieces) SendPiece(std::move(piece));
  }
  // Waits until everything queued has been done and sent. Throws
  // ConnectionClosed when sending failed.
  virtual void Flush() {}
};

// What the client asked for in its hello.
struct HelloOptions {
  bool stream = false;  // streamed answers for every read of the session
};

// Checks the client's opening message and returns the server's answer.
// compress_more_than is the threshold to announce (nullopt: never compresses).
// Throws ProtocolError when the opening message is not a valid hello.
std::string AnswerHello(std::string hello, std::uint64_t session_id,
                        std::string_view server_version,
                        std::optional<std::size_t> compress_more_than,
                        HelloOptions* options = nullptr);

class RequestDispatcher {
 public:
  // outlet_factory returns this connection's callback outlet, creating it
  // on first use.
  RequestDispatcher(const ServerClassInfo& server_class, SessionModule& module, CallbackHub& hub,
                    std::function<std::shared_ptr<CallbackOutlet>()> outlet_factory);

  // Answers one request. An exception in a method or provider becomes an
  // error answer; the session goes on. Throws ProtocolError for text that is
  // not JSON, is nested too deep, or is not a request object with an integer
  // "id": the connection cannot be trusted after that. ConnectionClosed from
  // the outbox passes through.
  void Handle(std::string message, Outbox& outbox);
  // The same for a message read with MessageChannel::ReadBorrowed: `text`
  // lies in the channel's buffer or in `owned`, which is taken over.
  void Handle(std::string_view text, std::string& owned, Outbox& outbox);
  // The same for a request with a single answer, returned (tests).
  std::string Handle(std::string message);

  void set_stream_reads(bool on) { stream_reads_ = on; }
  // Where the session's current request is shown; nullptr: nowhere.
  void set_activity(SessionActivity* activity) { activity_ = activity; }
  void set_piece_bytes(std::size_t bytes) { piece_bytes_ = bytes; }

  // Removes this session's callback registrations (at session end).
  void DropCallbacks();

 private:
  class Answer;
  void Handle(std::unique_ptr<JsonDocument> doc, Outbox& outbox);
  void CallMethod(JsonView request, std::unique_ptr<JsonDocument>& doc, Answer& answer);
  nlohmann::json CallBuiltIn(std::string_view method, JsonView params);
  void ProviderRequest(JsonView request, Answer& answer);

  // The metrics series of a known method or provider request, found once
  // per session under `key` (the method's or provider's own object).
  Metrics::RequestSeries* Series(Metrics& metrics, const void* key, std::string_view op,
                                 const std::function<std::string()>& name);

  const ServerClassInfo& server_class_;
  SessionModule& module_;
  SessionActivity* activity_ = nullptr;
  Metrics::RequestSeries* series_ = nullptr;  // of the request being handled, when counted
  std::map<std::pair<const void*, std::string>, Metrics::RequestSeries*> series_cache_;
  CallbackHub& hub_;
  std::function<std::shared_ptr<CallbackOutlet>()> outlet_factory_;
  std::shared_ptr<CallbackOutlet> outlet_;
  bool stream_reads_ = false;
  std::size_t piece_bytes_ = kDefaultPieceBytes;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_REQUEST_DISPATCHER_H_
