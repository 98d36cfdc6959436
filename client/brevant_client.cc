// Client connection: handshake, request/answer matching (on the calling
// thread, or through the reader thread once callbacks exist), streamed
// answers and push dispatch.
#include "client/brevant_client.h"

#include <chrono>
#include <limits>

#include "remote/json_writer.h"
#include "remote/request_dispatcher.h"

namespace brevant {

using nlohmann::json;
using remote::JsonView;

namespace {

// Exchange treats a message as the last piece of its answer unless this returns true.
bool IsPartial(JsonView message) { return message.Find("partial").AsBool(); }

// Throws RemoteError when the message is an error answer.
void ThrowIfError(JsonView message) {
  // A message without an object-valued "error" member is an ordinary answer and passes through. A
  // missing class or message falls back to "Exception" or an empty text.
  JsonView error = message.Find("error");
  if (!error.is_object()) return;
  auto text = [&](const char* key, const char* fallback) {
    JsonView v = error.Find(key);
    return v.is_string() ? std::string(v.AsString()) : std::string(fallback);
  };
  throw RemoteError(text("class", "Exception"), text("message", ""));
}

}  // namespace

Client::Client(const ClientOptions& options) : options_(options) {
  remote::ChannelTimeouts timeouts;
  // During the handshake, reads are bounded by the connect timeout. After it, Reconfigure drops
  // that limit.
  timeouts.idle_read_ms = options.connect_timeout_ms;
  remote::Socket socket = remote::Connect(options.host, options.port, options.connect_timeout_ms);
  if (options.tls) {
    try {
      socket.StartTls(remote::TlsContext::ForClient(options.tls_settings), options.host,
                      options.connect_timeout_ms);
    } catch (const remote::TlsError& e) {
      // TLS and close failures become ConnectionLost, so callers of the constructor see one
      // connection exception type.
      throw ConnectionLost(std::string("TLS: ") + e.what());
    } catch (const remote::ConnectionClosed& e) {
      throw ConnectionLost(e.what());
    }
  }
  channel_ = std::make_unique<remote::MessageChannel>(std::move(socket), options.limits, timeouts);
  // A server that vanishes without closing is noticed like on the server side.
  remote::ApplyKeepAlive(channel_->socket(), remote::KeepAlive{});
  json hello{{"hello", remote::kProtocolName},
             {"protocol", remote::kProtocolVersion},
             {"stream", options.stream_reads}};
  Message reply;
  try {
    channel_->Write(hello.dump());
    reply = remote::JsonDocument::Parse(channel_->Read());
  } catch (const std::exception& e) {
    throw ConnectionLost(std::string("handshake failed: ") + e.what());
  }
  // An incomplete document or a non-object root is rejected before any member is looked up.
  if (!reply->complete() || !reply->root().is_object())
    throw ConnectionLost("handshake failed: the peer is not a Brevant server");
  JsonView root = reply->root();
  // A server over its connection caps answers the hello with a fatal error.
  if (JsonView error = root.Find("error"); error.is_object() && root.Find("fatal").is_bool())
    throw ConnectionLost(
        "the server refused the connection: " +
        std::string(error.Find("message").is_string() ? error.Find("message").AsString() : ""));
  JsonView name = root.Find("hello");
  if (!name.is_string() || name.AsString() != remote::kProtocolName)
    throw ConnectionLost("handshake failed: the peer is not a Brevant server");
  // A hello without a session number leaves session_id_ at 0.
  session_id_ = root.Find("session").AsUint64().value_or(0);
  // From now on the connection may idle: reads wait as long as a call allows.
  remote::FrameLimits limits = options.limits;
  auto threshold = root.Find("compressMoreThan").AsUint64();
  // With no threshold in the hello, the largest size_t is used, so no frame exceeds it.
  limits.compress_more_than =
      threshold ? static_cast<std::size_t>(*threshold) : static_cast<std::size_t>(-1);
  channel_->Reconfigure(limits, remote::ChannelTimeouts{});
  // A call waits for its answer in one blocking receive that the kernel ends
  // after the call timeout.
  channel_->socket().SetReceiveTimeout(options_.call_timeout_ms);
}

Client::~Client() { Close(); }

void Client::Close() {
  // Shutting down first makes the reader thread's blocking read fail, so ReadLoop returns and join
  // can finish. Both steps are guarded, so calling Close again, or from the destructor after an
  // explicit Close, does nothing more.
  if (channel_) channel_->Shutdown();
  if (reader_.joinable()) reader_.join();
}

void Client::FailAll(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first recorded reason wins; later failures keep it. The notify wakes every call waiting in
  // reader mode so it can see the loss.
  if (lost_reason_.empty()) lost_reason_ = reason;
  cv_.notify_all();
}

std::string Client::LostReason() {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_reason_;
}

Client::Message Client::ReadMessage(int timeout_ms) {
  Message m;
  try {
    std::string owned;
    // ReadBorrowed either fills owned or returns a view of other storage. When the view is owned's
    // own data, the string is moved into the document. Otherwise the text is copied with
    // ParseCopy.
    std::string_view text = channel_->ReadBorrowed(timeout_ms, channel_->limits(), owned);
    m = text.data() == owned.data() ? remote::JsonDocument::Parse(std::move(owned))
                                    : remote::JsonDocument::ParseCopy(text);
  } catch (const std::exception& e) {
    // Any read or parse failure shuts the channel and records the reason. The exception carries
    // the recorded reason, which may be an earlier failure's.
    channel_->Shutdown();
    FailAll(std::string("connection lost: ") + e.what());
    throw ConnectionLost(LostReason());
  }
  if (!m->complete() || !m->root().is_object()) {
    channel_->Shutdown();
    FailAll("connection lost: the server sent a message that is not a JSON object");
    throw ConnectionLost(LostReason());
  }
  return m;
}

// Returns true for pushes and fatal errors, which answer no request, so callers skip id matching
// for them.
bool Client::HandleUnrequested(JsonView message) {
  if (JsonView push = message.Find("push"); push.is_object()) {
    auto text = [&](const char* key) {
      JsonView v = push.Find(key);
      return v.is_string() ? std::string(v.AsString()) : std::string();
    };
    Push p;
    p.channel = text("channel");
    p.callback_id = text("callbackId");
    // Missing push strings become empty, and a missing argType becomes 1.
    p.arg_type = static_cast<int>(push.Find("argType").AsInt64().value_or(1));
    if (JsonView v = push.Find("value")) p.value = v.ToTree();
    p.dropped = push.Find("dropped").AsBool();
    std::function<void(const Push&)> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The handler is copied under mu_ but called after the lock is released. A handler may
      // therefore call methods that lock mu_, such as RegisterCallback, without deadlocking.
      if (auto it = handlers_.find(p.callback_id); it != handlers_.end()) handler = it->second;
    }
    if (handler) handler(p);
    return true;
  }
  if (message.Find("fatal").AsBool()) {
    std::string text = "protocol error";
    if (JsonView m = message.Find("error").Find("message"); m.is_string())
      text = std::string(m.AsString());
    channel_->Shutdown();
    FailAll("the server closed the connection: " + text);
    return true;
  }
  return false;
}

void Client::StartReader() {
  // Holding call_mu_ waits out any direct Exchange. Two threads must not read the socket at once,
  // and a direct call holds call_mu_ for its whole exchange.
  std::lock_guard<std::mutex> call_lock(call_mu_);  // no direct call in flight
  std::lock_guard<std::mutex> lock(mu_);
  // Starting the reader is idempotent: later registrations find it already running.
  if (reader_running_) return;
  reader_running_ = true;
  // The reader waits for pushes as long as the connection lives.
  channel_->socket().SetReceiveTimeout(0);
  reader_ = std::thread([this] { ReadLoop(); });
}

void Client::ReadLoop() {
  for (;;) {
    Message m;
    try {
      m = ReadMessage(-1);
    } catch (const ConnectionLost&) {
      return;
    }
    if (HandleUnrequested(m->root())) {
      // A fatal message has already recorded a reason, so the loop ends there. A push leaves the
      // reason empty and reading continues.
      if (!LostReason().empty()) return;
      continue;
    }
    std::optional<std::int64_t> n = m->root().Find("id").AsInt64();
    // Messages without an integer id, and answers whose id is no longer pending (timed out or
    // abandoned), are dropped.
    if (!n) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pending_.find(*n); it != pending_.end()) {
      it->second.messages.push_back(std::move(m));
      cv_.notify_all();
    }
  }
}

void Client::Exchange(const json& request, const std::function<void(JsonView)>& on_message) {
  Exchange(
      [&](remote::JsonWriter& w) {
        for (const auto& [key, value] : request.items()) {
          // The caller's "id" is skipped because the other overload writes its own id first, and a
          // second one would duplicate the key.
          if (key == "id") continue;
          w.Key(key);
          w.Json(value);
        }
      },
      on_message);
}

void Client::Exchange(const std::function<void(remote::JsonWriter&)>& write_members,
                      const std::function<void(JsonView)>& on_message) {
  std::int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once the connection is lost, every new call fails at once with the first recorded reason.
    if (!lost_reason_.empty()) throw ConnectionLost(lost_reason_);
    id = next_id_++;
  }
  std::string text;
  text.reserve(256);  // most requests fit: no regrowth while writing
  {
    remote::JsonWriter w(text);
    w.StartObject();
    w.Key("id");
    w.Int(id);
    write_members(w);
    w.EndObject();
  }

  // Direct: write and read on this thread while no reader thread exists.
  std::unique_lock<std::mutex> call_lock(call_mu_);
  bool direct;
  {
    std::lock_guard<std::mutex> lock(mu_);
    direct = !reader_running_;
    // In reader mode the pending entry exists before the request is written, so an answer arriving
    // at once is queued instead of dropped by ReadLoop. call_mu_ is then released so calls can
    // overlap.
    if (!direct) pending_[id];
  }
  if (!direct) call_lock.unlock();
  try {
    channel_->Write(text);
  } catch (const std::exception& e) {
    channel_->Shutdown();
    FailAll(std::string("send failed: ") + e.what());
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(id);
    throw ConnectionLost(lost_reason_);
  }
  // Assigning a fresh string frees the request buffer before a possibly long wait.
  text = std::string();
  const auto timeout = std::chrono::milliseconds(options_.call_timeout_ms);
  for (;;) {
    Message m;
    if (direct) {
      m = ReadMessage(-1);  // the socket's receive timeout is the call timeout
      if (HandleUnrequested(m->root())) {
        if (std::string why = LostReason(); !why.empty()) throw ConnectionLost(why);
        continue;
      }
      // An answer left over from an earlier call that gave up (for example, one whose callback
      // threw) is skipped by its id.
      if (m->root().Find("id").AsInt64() != id) continue;  // not ours: a stale answer
    } else {
      std::unique_lock<std::mutex> lock(mu_);
      auto& queue = pending_[id].messages;
      // The timeout applies to each piece, not to the whole answer, so a streamed read may take
      // longer than the call timeout overall. The wait also ends early when a loss is recorded.
      if (!cv_.wait_for(lock, timeout, [&] { return !queue.empty() || !lost_reason_.empty(); })) {
        pending_.erase(id);
        lock.unlock();
        // After a timeout the late answer could arrive at any point, so the whole connection is
        // closed rather than left out of step.
        channel_->Shutdown();  // the stream can no longer be matched up
        throw ConnectionLost("no response within " + std::to_string(options_.call_timeout_ms) +
                             " ms");
      }
      // A wake with an empty queue means a loss was recorded; the entry is removed and that reason
      // is thrown.
      if (queue.empty()) {
        pending_.erase(id);
        throw ConnectionLost(lost_reason_);
      }
      m = std::move(queue.front());
      queue.pop_front();
    }
    JsonView root = m->root();
    bool last = !IsPartial(root);
    // The entry is erased before ThrowIfError, so an error answer leaves nothing in pending_.
    if (last && !direct) {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.erase(id);
    }
    // Errors are checked only on the last piece; earlier partial pieces go straight to on_message.
    if (last) ThrowIfError(root);
    try {
      on_message(root);
    } catch (...) {
      // Pieces still to come are dropped: in direct mode by the id check of
      // the next call, here by the missing entry.
      std::lock_guard<std::mutex> lock(mu_);
      pending_.erase(id);
      throw;
    }
    if (last) return;
  }
}

json Client::Request(json request) {
  json merged;
  Exchange(request, [&](JsonView message) {
    // The first piece is kept whole without "partial", and later pieces add rows. For example,
    // rows [a, b] followed by rows [c] with more false give rows [a, b, c] and more false.
    if (merged.is_null()) {
      merged = message.ToTree(std::numeric_limits<std::size_t>::max());
      merged.erase("partial");
      return;
    }
    // A later piece of a streamed read: more rows, and "more" at the end.
    JsonView result = message.Find("result");
    if (!result) return;
    json& into = merged["result"];
    for (JsonView row : result.Find("rows")) into["rows"].push_back(row.ToTree());
    if (JsonView more = result.Find("more")) into["more"] = more.ToTree();
  });
  return merged;
}

CallResult Client::CallMethod(const std::string& method, const json& params) {
  CallResult r;
  Exchange(
      [&](remote::JsonWriter& w) {
        w.Key("method");
        w.String(method);
        w.Key("params");
        w.Json(params);
      },
      [&](JsonView message) {
        // Each piece overwrites the result, so after a streamed answer only the last piece's
        // result remains. by_ref stays default-constructed when "byRef" is absent.
        r.result = message.Find("result").ToTree(std::numeric_limits<std::size_t>::max());
        if (JsonView refs = message.Find("byRef")) r.by_ref = refs.ToTree();
      });
  return r;
}

json Client::Read(const std::string& provider, const json& params,
                  std::optional<std::string> command_text, long long rows) {
  json request{{"provider", provider}, {"op", "read"}, {"params", params}, {"rows", rows}};
  if (command_text) request["commandText"] = *command_text;
  return Request(std::move(request))["result"];
}

bool Client::ReadStream(const std::string& provider, const json& params,
                        std::optional<std::string> command_text, long long rows,
                        const std::function<void(const PacketHead&)>& on_head,
                        const std::function<void(JsonView rows)>& on_rows) {
  json request{
      {"provider", provider}, {"op", "read"}, {"params", params}, {"rows", rows}, {"stream", true}};
  if (command_text) request["commandText"] = *command_text;
  bool more = false;
  // The rows view refers to a message that Exchange discards after the callback returns, so
  // on_rows must copy anything it keeps. The function returns the last "more" seen, or false if no
  // piece had one.
  Exchange(request, [&](JsonView message) {
    JsonView result = message.Find("result");
    if (!result.is_object()) throw ConnectionLost("a read answer without a result");
    if (JsonView fields = result.Find("fields")) {
      PacketHead head;
      head.fields = remote::FieldsFromJson(fields);
      head.read_only = result.Find("readOnly").AsBool();
      on_head(head);
    }
    if (JsonView rows = result.Find("rows"); rows.is_array()) on_rows(rows);
    if (JsonView m = result.Find("more")) more = m.AsBool();
  });
  return more;
}

json Client::Apply(const std::string& provider, const json& delta, int max_errors) {
  return Request({{"provider", provider},
                  {"op", "apply"},
                  {"delta", delta},
                  {"maxErrors", max_errors}})["result"];
}

json Client::Execute(const std::string& provider, std::optional<std::string> command_text,
                     const json& params) {
  json request{{"provider", provider}, {"op", "execute"}, {"params", params}};
  if (command_text) request["commandText"] = *command_text;
  return Request(std::move(request))["result"];
}

json Client::GetParams(const std::string& provider) {
  return Request({{"provider", provider}, {"op", "getParams"}})["result"];
}

std::vector<std::string> Client::ListProviders() {
  return Call("Session.ListProviders").get<std::vector<std::string>>();
}

void Client::SetSQL(const std::string& dataset, const std::string& sql,
                    const std::string& key_fields, const std::string& update_table) {
  Call("TServerMethods1.SetSQL", {dataset, sql, key_fields, update_table});
}

void Client::SetConditions(const std::string& dataset, const std::string& condition,
                           const std::string& order_by) {
  Call("TServerMethods1.SetConditions", {dataset, condition, order_by});
}

json Client::ApplyUpdates(const json& deltas, const std::vector<std::string>& providers) {
  CallResult r = CallMethod("TServerMethods1.CDSApplyUpdates", json::array({deltas, providers}));
  // Yields null unless the by-ref values form an object with vDeltaArray.
  return r.by_ref.is_object() ? r.by_ref.value("vDeltaArray", json()) : json();
}

void Client::RegisterCallback(const std::string& callback_id,
                              const std::vector<std::string>& channels,
                              std::function<void(const Push&)> handler) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The handler is stored and the reader started before the server is told. A push that arrives
    // right after registration therefore finds its handler, and the registration call itself
    // already runs in reader mode.
    handlers_[callback_id] = std::move(handler);
  }
  StartReader();
  Call("Session.RegisterCallback", {callback_id, channels});
}

bool Client::UnregisterCallback(const std::string& callback_id) {
  // The handler is erased only after the call returns, so pushes arriving meanwhile still reach
  // it. It is erased whatever the server answers.
  bool removed = Call("Session.UnregisterCallback", {callback_id}).get<bool>();
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.erase(callback_id);
  return removed;
}

}  // namespace brevant
