// Request dispatch: method calls, provider requests, built-in session requests.
#include "remote/request_dispatcher.h"

#include <charconv>
#include <new>

#include "remote/frame_codec.h"
#include "remote/json_document.h"
#include "remote/json_writer.h"
#include "remote/log.h"
#include "remote/socket_io.h"

namespace remote {
namespace {

using nlohmann::json;

// Error class names the client sees: what kind of failure, not our C++ types.
std::string_view ErrorClass(const std::exception& e) {
  // The first matching check wins, so a type that derives from more than one of these gets the
  // earlier name; anything else is reported as plain Exception.
  if (dynamic_cast<const FormatError*>(&e)) return "EFormatError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "EArgumentError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ERangeError";
  return "Exception";
}

std::string_view RequireString(JsonView j, const char* what) {
  if (!j.is_string()) throw std::invalid_argument(std::string(what) + " must be a string");
  return j.AsString();
}

std::string Quoted(std::string_view name) { return QuoteForMessage(name); }

// A request's id as written, when it is an integer the protocol accepts:
// within the signed or the unsigned 64-bit range.
// The request as an administrator sees it: its method, or its provider and
// operation, cut short.
std::string RequestSummary(JsonView request) {
  // A method is looked at before a provider, as in Handle's dispatch; a provider with an op gives
  // both quoted names joined by a space, and a request naming neither gives "?".
  JsonView method = request.Find("method");
  if (method.is_string()) return QuoteForMessage(method.AsString());
  JsonView provider = request.Find("provider");
  if (!provider.is_string()) return "?";
  std::string summary = QuoteForMessage(provider.AsString());
  JsonView op = request.Find("op");
  if (op.is_string()) summary += " " + QuoteForMessage(op.AsString());
  return summary;
}

std::string_view IdText(std::string_view text) {
  // Text with a fraction or exponent is not an id even when its value is whole, so 1.0 and 1e3 are
  // refused before any parsing.
  if (text.empty() || text.find_first_of(".eE") != std::string_view::npos) return {};
  std::int64_t s;
  std::uint64_t u;
  const char* end = text.data() + text.size();
  auto fits = [&](auto& v) {
    auto r = std::from_chars(text.data(), end, v);
    return r.ec == std::errc() && r.ptr == end;
  };
  // Accepted when the whole text parses as int64 or else as uint64: -5 and 18446744073709551615
  // pass, while 18446744073709551616 fits neither and yields an empty view, which callers treat as
  // no id.
  return fits(s) || fits(u) ? text : std::string_view();
}

json SmallTree(JsonView v) {
  try {
    // The length_error raised at the size cap becomes a FormatError, so the client sees
    // EFormatError rather than the generic class.
    return v.ToTree(kMaxParamTreeBytes);
  } catch (const std::length_error& e) {
    throw FormatError(e.what());
  }
}

std::optional<std::string> OptionalString(JsonView request, const char* key, const char* what) {
  JsonView it = request.Find(key);
  if (it.is_null()) return std::nullopt;
  return std::string(RequireString(it, what));
}

}  // namespace

// The answer to one request as it is written: a single message, or, for a
// streamed read, pieces handed to the outbox whenever one is full.
class RequestDispatcher::Answer : public PacketSink {
 public:
  Answer(std::string id, Outbox& outbox, bool stream, std::size_t piece_bytes)
      : id_(std::move(id)), outbox_(outbox), stream_(stream), piece_bytes_(piece_bytes) {
    buffer_.reserve(256);  // most answers fit: no regrowth while writing
    Start();
  }
  // Posted work writes into this answer: it must be done before the answer goes.
  ~Answer() override { TakeBack(std::nothrow); }

  JsonWriter& writer() { return w_; }

  // Replaces whatever was written with an error. After pieces went out, the
  // error is the last message of the answer and the client drops the pieces.
  void Fail(std::string_view error_class, std::string_view message) {
    // When sending failed, the error cannot go out either: Finish says so.
    TakeBack(std::nothrow);
    // Start clears the buffer and restarts the writer, dropping any half-written result so the
    // error object is the only member after the id.
    Start();
    w_.Key("error");
    w_.StartObject();
    w_.Key("class");
    w_.String(error_class);
    w_.Key("message");
    w_.String(message);
    w_.EndObject();
  }

  void Finish() {
    // Posted row work must end before the closing brace is written; this TakeBack also throws
    // ConnectionClosed when a streamed piece could not be sent.
    TakeBack();
    w_.EndObject();
    outbox_.Send(std::move(buffer_));
  }

  // PacketSink: the packet under "result".
  void Begin(const std::vector<FieldDesc>& fields, bool read_only) override {
    // Opens the result object; rows stays open for BeginRow, WriteRows and End to fill, and
    // CutPiece closes and reopens it around each piece.
    w_.Key("result");
    w_.StartObject();
    w_.Key("fields");
    WriteFields(w_, fields);
    w_.Key("readOnly");
    w_.Bool(read_only);
    w_.Key("rows");
    w_.StartArray();
  }
  JsonWriter& BeginRow() override {
    // A batch posted by WriteRows may still be writing into buffer_ on the sending thread; waiting
    // first keeps the two writers from interleaving.
    TakeBack();
    w_.StartArray();
    return w_;
  }
  void EndRow() override {
    w_.EndArray();
    // Only streamed answers are cut, once the buffer reaches piece_bytes_, so a piece can exceed
    // that size by up to one row.
    if (stream_ && buffer_.size() >= piece_bytes_) outbox_.SendPiece(CutPiece());
  }
  // Streamed, the rows are written on the outbox's sending thread, which owns
  // the buffer until TakeBack.
  void WriteRows(std::unique_ptr<const PacketRows> rows) override {
    if (!stream_) return PacketSink::WriteRows(std::move(rows));
    posted_ = true;
    // (std::function copies what it holds.)
    std::shared_ptr<const PacketRows> held = std::move(rows);
    // The closure writes into this answer's buffer through this, which is why the destructor and
    // every writing method wait for it via TakeBack; full pieces go into the vector the outbox
    // supplies rather than through SendPiece.
    outbox_.Post([this, rows = std::move(held)](std::vector<std::string>& pieces) {
      for (std::size_t r = 0; r < rows->size(); ++r) {
        w_.StartArray();
        rows->WriteRow(w_, r);
        w_.EndArray();
        if (buffer_.size() >= piece_bytes_) pieces.push_back(CutPiece());
      }
    });
  }
  void End(bool more) override {
    TakeBack();
    w_.EndArray();
    w_.Key("more");
    w_.Bool(more);
    w_.EndObject();
  }

 private:
  void Start() {
    buffer_.clear();
    w_.Restart();
    w_.StartObject();
    w_.Key("id");
    // Raw keeps the id exactly as the client wrote it, so an unsigned id beyond the int64 range is
    // echoed unchanged.
    w_.Raw(id_);
  }
  // Ends the piece written so far and starts the next; returns the piece.
  std::string CutPiece() {
    // Closes rows, result and the message, marking it partial; the next message repeats the id and
    // reopens result and rows, so rows continue where this piece stopped.
    w_.EndArray();
    w_.EndObject();
    w_.Key("partial");
    w_.Bool(true);
    w_.EndObject();
    std::string piece = std::move(buffer_);
    buffer_ = std::string();
    // Reserves an eighth more than the last piece: a 65536-byte piece reserves 73728 bytes for the
    // next.
    buffer_.reserve(piece.size() + (piece.size() >> 3));
    Start();
    w_.Key("result");
    w_.StartObject();
    w_.Key("rows");
    w_.StartArray();
    return piece;
  }
  // Waits for posted work, so that this thread may write again. Throws
  // ConnectionClosed when sending failed.
  void TakeBack() {
    if (!posted_) return;
    // Cleared before Flush so that a Flush which throws is not repeated by a later TakeBack, such
    // as the destructor's.
    posted_ = false;
    outbox_.Flush();
  }
  void TakeBack(std::nothrow_t) noexcept {
    try {
      TakeBack();
    } catch (...) {
    }
  }

  const std::string id_;
  Outbox& outbox_;
  const bool stream_;
  const std::size_t piece_bytes_;
  std::string buffer_;
  JsonWriter w_{buffer_};
  bool posted_ = false;  // work was posted that may still write into buffer_
};

std::string AnswerHello(std::string hello, std::uint64_t session_id,
                        std::string_view server_version,
                        std::optional<std::size_t> compress_more_than, HelloOptions* options) {
  static const std::string kExpected = "handshake expected: {\"hello\":\"Brevant\",\"protocol\":1}";
  std::unique_ptr<JsonDocument> doc;
  try {
    // The handshake text moves into the document; a syntax error is reported with the expected
    // handshake shape plus the parser's message.
    doc = JsonDocument::Parse(std::move(hello));
  } catch (const JsonSyntaxError& e) {
    throw ProtocolError(kExpected + " (" + e.what() + ")");
  }
  if (!doc->complete() || !doc->root().is_object()) throw ProtocolError(kExpected);
  JsonView root = doc->root();
  JsonView name = root.Find("hello");
  if (!name.is_string() || name.AsString() != kProtocolName) throw ProtocolError(kExpected);
  // Only the exact version is accepted, and the error names the version this server speaks.
  if (root.Find("protocol").AsInt64() != kProtocolVersion)
    throw ProtocolError("unsupported protocol version; this server speaks version " +
                        std::to_string(kProtocolVersion));
  bool streaming = root.Find("stream").AsBool();
  if (options) options->stream = streaming;
  std::string out;
  JsonWriter w(out);
  w.StartObject();
  w.Key("hello");
  w.String(kProtocolName);
  w.Key("protocol");
  w.Int(kProtocolVersion);
  w.Key("session");
  w.Uint(session_id);
  w.Key("server");
  w.String(server_version);
  w.Key("compressMoreThan");
  if (compress_more_than)
    w.Uint(*compress_more_than);
  else
    w.Null();
  w.Key("stream");
  w.Bool(streaming);
  w.EndObject();
  return out;
}

RequestDispatcher::RequestDispatcher(
    const ServerClassInfo& server_class, SessionModule& module, CallbackHub& hub,
    std::function<std::shared_ptr<CallbackOutlet>()> outlet_factory)
    : server_class_(server_class),
      module_(module),
      hub_(hub),
      outlet_factory_(std::move(outlet_factory)) {}

// Unregisters every callback of this session through its single outlet; without an outlet nothing
// was ever registered.
void RequestDispatcher::DropCallbacks() {
  if (outlet_) hub_.UnregisterAll(outlet_.get());
}

std::string RequestDispatcher::Handle(std::string message) {
  // Keeps the one message Finish sends, for callers that want the answer as a string instead of
  // sent.
  struct Single : Outbox {
    std::string text;
    void Send(std::string m) override { text = std::move(m); }
  } single;
  Handle(std::move(message), single);
  return std::move(single.text);
}

void RequestDispatcher::Handle(std::string message, Outbox& outbox) {
  std::unique_ptr<JsonDocument> doc;
  try {
    doc = JsonDocument::Parse(std::move(message));
  } catch (const JsonSyntaxError& e) {
    throw ProtocolError(e.what());
  }
  Handle(std::move(doc), outbox);
}

// When text starts at owned's data, the parse takes over owned's buffer without copying; otherwise
// text lies elsewhere and is copied.
void RequestDispatcher::Handle(std::string_view text, std::string& owned, Outbox& outbox) {
  std::unique_ptr<JsonDocument> doc;
  try {
    doc = text.data() == owned.data() ? JsonDocument::Parse(std::move(owned))
                                      : JsonDocument::ParseCopy(text);
  } catch (const JsonSyntaxError& e) {
    throw ProtocolError(e.what());
  }
  Handle(std::move(doc), outbox);
}

void RequestDispatcher::Handle(std::unique_ptr<JsonDocument> doc, Outbox& outbox) {
  if (!doc->complete() || !doc->value_error().empty()) {
    // Valid JSON with a value the kinds cannot hold: an error for this
    // request alone, when we can tell which request it was.
    std::string_view id = IdText(doc->top_level_id());
    if (id.empty())
      throw ProtocolError("a request needs an integer \"id\" (" + doc->value_error() + ")");
    Answer answer(std::string(id), outbox, false, piece_bytes_);
    answer.Fail("EFormatError",
                "the request holds a value that cannot be represented: " + doc->value_error());
    answer.Finish();
    return;
  }
  JsonView request = doc->root();
  if (!request.is_object()) throw ProtocolError("a request must be a JSON object");
  JsonView id = request.Find("id");
  if (!id.is_integer()) throw ProtocolError("a request needs an integer \"id\"");
  if (IdText(id.NumberText()).empty())
    throw ProtocolError("a request \"id\" must lie between -2^63 and 2^64-1");
  // Either the session-wide setting or the request's own stream flag turns on piecewise answers.
  bool streamed = stream_reads_ || request.Find("stream").AsBool();
  Answer answer(std::string(id.NumberText()), outbox, streamed, piece_bytes_);
  Metrics* metrics = Metrics::IfEnabled();
  const auto started = metrics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // Reset for each request, so a request that fails before its target is known, or names an
  // unknown one, is not counted under the previous request's series.
  series_ = nullptr;
  bool failed = false;
  // Ends the activity on every exit from Handle, including ConnectionClosed and other exceptions
  // thrown past the catch.
  struct ActivityScope {
    SessionActivity* activity;
    ~ActivityScope() {
      if (activity) activity->End();
    }
  } activity_scope{activity_};
  if (activity_) activity_->Begin(RequestSummary(request));
  try {
    if (request.Find("method")) {
      CallMethod(request, doc, answer);
    } else if (request.Find("provider")) {
      ProviderRequest(request, answer);
    } else {
      throw std::invalid_argument("a request names a \"method\" or a \"provider\"");
    }
  } catch (const ConnectionClosed&) {
    // A closed connection cannot carry an error answer, so the request ends here and the exception
    // goes up to the caller.
    throw;
  } catch (const std::exception& e) {
    // Failed requests go to the log too (an outage shows there); the log
    // escapes what the client named and counts repeats.
    JsonView target = request.Find("method");
    if (!target.is_string()) target = request.Find("provider");
    LogLine("session " + std::to_string(module_.session_id()) + ": " +
            (target.is_string() ? QuoteForMessage(target.AsString()) : std::string("request")) +
            " failed: " + std::string(ErrorClass(e)) + ": " + e.what());
    // The same class name goes to the log, to the client and to the error counter.
    answer.Fail(ErrorClass(e), e.what());
    failed = true;
    if (metrics) metrics->CountError(ErrorClass(e));
  }
  // Finish runs after the catch, so results and errors leave by the same path; if it throws,
  // nothing is counted.
  answer.Finish();
  if (series_) {
    series_->count.fetch_add(1, std::memory_order_relaxed);
    if (failed) series_->errors.fetch_add(1, std::memory_order_relaxed);
    // Measured after Finish, so the latency includes writing the answer and handing it over.
    series_->latency.Observe(std::chrono::steady_clock::now() - started);
  }
}

Metrics::RequestSeries* RequestDispatcher::Series(Metrics& metrics, const void* key,
                                                  std::string_view op,
                                                  const std::function<std::string()>& name) {
  // Keyed by object identity and op: one provider's read and apply are separate entries, and the
  // name callback runs only on a miss, so the name is built once per key.
  auto cache_key = std::make_pair(key, std::string(op));
  auto it = series_cache_.find(cache_key);
  if (it != series_cache_.end()) return it->second;
  // The stored pointer stays valid because Metrics never removes a series.
  return series_cache_[cache_key] =
             &metrics.Request(op.empty() ? "method" : "provider", name(), op);
}

void RequestDispatcher::CallMethod(JsonView request, std::unique_ptr<JsonDocument>& doc,
                                   Answer& answer) {
  std::string_view full = RequireString(request.Find("method"), "\"method\"");
  // Splits at the first dot: A.B.C gives class A and method B.C.
  auto dot = full.find('.');
  if (dot == std::string::npos)
    throw std::invalid_argument("method must be given as Class.Method, got " + Quoted(full));
  std::string_view cls = full.substr(0, dot);
  std::string_view name = full.substr(dot + 1);
  JsonView params = request.Find("params");
  // Absent or null params passes here; any other value must be an array.
  bool no_params = params.is_null();
  if (!no_params && !params.is_array()) throw std::invalid_argument("\"params\" must be an array");
  JsonWriter& w = answer.writer();
  Metrics* metrics = Metrics::IfEnabled();
  if (EqualsIgnoreCase(cls, kSessionClass)) {
    if (metrics) {
      static constexpr const char* kBuiltIns[] = {"RegisterCallback", "UnregisterCallback",
                                                  "ListProviders", "ListMethods"};
      // Only the four known built-in names get a series, keyed by the address of the literal in
      // kBuiltIns, so a client cannot add series with invented names.
      for (const char* known : kBuiltIns)
        if (EqualsIgnoreCase(name, known))
          series_ = Series(*metrics, known, "",
                           [&] { return std::string(kSessionClass) + "." + known; });
    }
    // An unknown built-in name throws in CallBuiltIn and is counted as an error with no series.
    json result = CallBuiltIn(name, params);
    w.Key("result");
    w.Json(result);
    return;
  }
  if (!EqualsIgnoreCase(cls, server_class_.name))
    throw std::invalid_argument("unknown server class " + Quoted(cls));
  const MethodInfo* method = server_class_.FindMethod(name);
  if (!method)
    throw std::invalid_argument("unknown method " + Quoted(name) + " of " + server_class_.name);
  if (metrics)
    series_ = Series(*metrics, method, "", [&] { return server_class_.name + "." + method->name; });
  std::size_t count = params.size();
  if (count != method->params.size())
    throw std::invalid_argument(server_class_.name + "." + method->name + " takes " +
                                std::to_string(method->params.size()) + " parameter(s), got " +
                                std::to_string(count));
  MethodCall call;
  if (count) call.args = params.Elements();
  bool by_ref = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Every argument is checked against its declared parameter before invoke runs.
    CheckArgument(method->params[i], call.args[i]);
    by_ref = by_ref || method->params[i].by_ref;
  }
  // new_values gets one slot per parameter only when some parameter is by-ref; an empty slot later
  // means the method left that argument unchanged.
  if (by_ref) call.new_values.resize(count);
  json result = method->invoke(module_, call);
  // A large request need not stay in memory while its answer is written.
  if (!by_ref) {
    call.args.clear();
    doc.reset();
  }
  w.Key("result");
  if (method->result == ValueKind::kNone)
    w.Null();
  else
    w.Json(result);
  result = json();
  if (!by_ref) return;
  w.Key("byRef");
  w.StartObject();
  for (std::size_t i = 0; i < count; ++i) {
    if (!method->params[i].by_ref) continue;
    w.Key(method->params[i].name);
    // A new value is written as raw text; otherwise the original argument is echoed from the
    // request document, which is why the document is kept for by-ref calls.
    if (call.new_values[i])
      w.Raw(*call.new_values[i]);
    else
      WriteView(w, call.args[i]);
  }
  w.EndObject();
}

json RequestDispatcher::CallBuiltIn(std::string_view method, JsonView params) {
  auto arg = [&](std::size_t i) -> JsonView {
    if (!params.valid() || i >= params.size())
      throw std::invalid_argument("Session." + std::string(method) + ": missing parameter " +
                                  std::to_string(i + 1));
    return params[i];
  };
  if (EqualsIgnoreCase(method, "RegisterCallback")) {
    std::string callback_id(RequireString(arg(0), "callback id"));
    JsonView channels = arg(1);
    if (!channels.is_array() || channels.empty())
      throw std::invalid_argument("channel names must be a non-empty array of strings");
    std::vector<std::string> names;
    for (JsonView c : channels) names.emplace_back(RequireString(c, "a channel name"));
    // The outlet is made on the first registration and reused, so all of this session's callbacks
    // share it and DropCallbacks can unregister them together.
    if (!outlet_) outlet_ = outlet_factory_();
    hub_.Register(outlet_, callback_id, std::move(names));
    return true;
  }
  if (EqualsIgnoreCase(method, "UnregisterCallback")) {
    std::string callback_id(RequireString(arg(0), "callback id"));
    return outlet_ ? hub_.Unregister(outlet_.get(), callback_id) : false;
  }
  if (EqualsIgnoreCase(method, "ListProviders")) return module_.ProviderNames();
  if (EqualsIgnoreCase(method, "ListMethods")) {
    json list = json::array();
    for (const auto& m : server_class_.methods) {
      json ps = json::array();
      for (const auto& p : m.params)
        ps.push_back({{"name", p.name}, {"kind", ValueKindName(p.kind)}, {"byRef", p.by_ref}});
      list.push_back({{"name", server_class_.name + "." + m.name},
                      {"params", std::move(ps)},
                      {"result", ValueKindName(m.result)}});
    }
    return list;
  }
  throw std::invalid_argument("unknown method " + Quoted("Session." + std::string(method)));
}

void RequestDispatcher::ProviderRequest(JsonView request, Answer& answer) {
  std::string_view name = RequireString(request.Find("provider"), "\"provider\"");
  Provider* provider = module_.FindProvider(name);
  if (!provider) throw std::invalid_argument("provider " + Quoted(name) + " not found");
  // A null op becomes the empty string, which no branch below accepts, so it ends in the
  // unknown-request error.
  std::string op = OptionalString(request, "op", "\"op\"").value_or("");
  Metrics* metrics = Metrics::IfEnabled();
  // Only the four known ops get a series, so op strings invented by clients never create new
  // series.
  if (metrics && (op == "read" || op == "apply" || op == "execute" || op == "getParams"))
    series_ = Series(*metrics, provider, op, [&] { return module_.PublishedName(provider); });
  // Built lazily: only read and execute use parameters, so a non-object is rejected only for
  // those.
  auto param_values = [&]() -> json {
    JsonView it = request.Find("params");
    if (it.is_null()) return json::object();
    if (!it.is_object()) throw std::invalid_argument("provider \"params\" must be an object");
    return SmallTree(it);
  };
  JsonWriter& w = answer.writer();
  if (op == "read") {
    ReadRequest r;
    r.params = param_values();
    r.command_text = OptionalString(request, "commandText", "\"commandText\"");
    if (JsonView it = request.Find("rows"); !it.is_null()) {
      auto rows = it.AsInt64();
      // Zero, values below -1 and anything AsInt64 cannot give are refused: rows 50 asks for a
      // portion of 50, -1 for all rows.
      if (!rows || *rows < -1 || *rows == 0)
        throw std::invalid_argument("\"rows\" must be -1 (all) or a positive count");
      r.rows = *rows;
    }
    // The answer itself is the sink, so the provider's rows go straight into the reply, cut into
    // pieces when streamed is set.
    provider->Read(r, answer);
    return;
  }
  if (op == "apply") {
    JsonView it = request.Find("delta");
    if (!it) throw std::invalid_argument("apply needs a \"delta\"");
    Delta delta = DeltaFromJson(it);
    int max_errors = -1;
    if (JsonView m = request.Find("maxErrors"); !m.is_null()) {
      auto v = m.AsInt64();
      if (!v || *v < -1 || *v > INT32_MAX)
        throw std::invalid_argument("\"maxErrors\" must be -1 or a count");
      max_errors = static_cast<int>(*v);
    }
    ApplyResult result = provider->Apply(delta, max_errors);
    // Counted only after Apply returns, so a failing apply counts no rows; applied_rows takes
    // every changed row sent, rejected_rows those the result reports as errors.
    if (metrics) {
      metrics->applied_rows.fetch_add(delta.changes.size(), std::memory_order_relaxed);
      metrics->rejected_rows.fetch_add(static_cast<std::uint64_t>(result.error_count),
                                       std::memory_order_relaxed);
    }
    w.Key("result");
    WriteApplyResult(w, result, delta.fields);
    return;
  }
  if (op == "execute") {
    json result = provider->Execute(OptionalString(request, "commandText", "\"commandText\""),
                                    param_values());
    w.Key("result");
    w.Json(result);
    return;
  }
  if (op == "getParams") {
    json result = provider->GetParams();
    w.Key("result");
    w.Json(result);
    return;
  }
  throw std::invalid_argument("unknown provider request " + Quoted(op) +
                              " (read, apply, execute or getParams)");
}

}  // namespace remote
