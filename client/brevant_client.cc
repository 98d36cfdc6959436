// Client connection: handshake, request/response matching, push dispatch.
#include "client/brevant_client.h"

#include <chrono>

#include "remote/request_dispatcher.h"

namespace brevant {

using nlohmann::json;

Client::Client(const ClientOptions& options) : options_(options) {
  remote::ChannelTimeouts timeouts;
  timeouts.idle_read_ms = options.connect_timeout_ms;
  channel_ = std::make_unique<remote::MessageChannel>(
      remote::Connect(options.host, options.port, options.connect_timeout_ms), options.limits,
      timeouts);
  // A server that vanishes without closing is noticed like on the server side.
  remote::ApplyKeepAlive(channel_->socket(), remote::KeepAlive{});
  json hello{{"hello", remote::kProtocolName}, {"protocol", remote::kProtocolVersion}};
  json reply;
  try {
    channel_->Write(hello.dump());
    reply = json::parse(channel_->Read(), nullptr, false);
  } catch (const std::exception& e) {
    throw ConnectionLost(std::string("handshake failed: ") + e.what());
  }
  if (!reply.is_object() || reply.value("hello", "") != remote::kProtocolName)
    throw ConnectionLost("handshake failed: the peer is not a Brevant server");
  session_id_ = reply.value("session", std::uint64_t{0});
  // From now on the connection may idle: the reader waits without a deadline.
  remote::FrameLimits limits = options.limits;
  auto threshold = reply.find("compressMoreThan");
  limits.compress_more_than = threshold != reply.end() && threshold->is_number_unsigned()
                                  ? threshold->get<std::size_t>()
                                  : static_cast<std::size_t>(-1);
  channel_->Reconfigure(limits, remote::ChannelTimeouts{});
  reader_ = std::thread([this] { ReadLoop(); });
}

Client::~Client() { Close(); }

void Client::Close() {
  if (channel_) channel_->Shutdown();
  if (reader_.joinable()) reader_.join();
}

void Client::FailAll(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  lost_reason_ = reason;
  for (auto& [id, promise] : pending_)
    promise.set_exception(std::make_exception_ptr(ConnectionLost(reason)));
  pending_.clear();
}

std::string Client::LostReason() {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_reason_;
}

void Client::ReadLoop() {
  for (;;) {
    json message;
    try {
      message = json::parse(channel_->Read());
    } catch (const std::exception& e) {
      FailAll(std::string("connection lost: ") + e.what());
      return;
    }
    if (auto push = message.find("push"); push != message.end() && push->is_object()) {
      Push p;
      p.channel = push->value("channel", "");
      p.callback_id = push->value("callbackId", "");
      p.arg_type = push->value("argType", 1);
      p.value = push->value("value", json());
      p.dropped = push->value("dropped", false);
      std::function<void(const Push&)> handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = handlers_.find(p.callback_id); it != handlers_.end()) handler = it->second;
      }
      if (handler) handler(p);
      continue;
    }
    if (message.value("fatal", false)) {
      std::string text = message["error"].value("message", "protocol error");
      FailAll("the server closed the connection: " + text);
      return;
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pending_.find(id->get<std::int64_t>()); it != pending_.end()) {
      it->second.set_value(std::move(message));
      pending_.erase(it);
    }
  }
}

json Client::Request(json request) {
  std::future<json> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!lost_reason_.empty()) throw ConnectionLost(lost_reason_);
    std::int64_t id = next_id_++;
    request["id"] = id;
    answer = pending_[id].get_future();
  }
  try {
    channel_->Write(request.dump());
  } catch (const std::exception& e) {
    channel_->Shutdown();
    throw ConnectionLost(std::string("send failed: ") + e.what());
  }
  if (answer.wait_for(std::chrono::milliseconds(options_.call_timeout_ms)) !=
      std::future_status::ready) {
    channel_->Shutdown();  // the stream can no longer be matched up
    throw ConnectionLost("no response within " + std::to_string(options_.call_timeout_ms) + " ms");
  }
  json response = answer.get();
  if (auto error = response.find("error"); error != response.end())
    throw RemoteError(error->value("class", "Exception"), error->value("message", ""));
  return response;
}

CallResult Client::CallMethod(const std::string& method, json params) {
  json response = Request({{"method", method}, {"params", std::move(params)}});
  CallResult r;
  r.result = response.value("result", json());
  if (auto refs = response.find("byRef"); refs != response.end()) r.by_ref = *refs;
  return r;
}

json Client::Read(const std::string& provider, json params,
                  std::optional<std::string> command_text, long long rows) {
  json request{{"provider", provider}, {"op", "read"}, {"params", std::move(params)},
               {"rows", rows}};
  if (command_text) request["commandText"] = *command_text;
  return Request(std::move(request))["result"];
}

json Client::Apply(const std::string& provider, const json& delta, int max_errors) {
  return Request({{"provider", provider}, {"op", "apply"}, {"delta", delta},
                  {"maxErrors", max_errors}})["result"];
}

json Client::Execute(const std::string& provider, std::optional<std::string> command_text,
                     json params) {
  json request{{"provider", provider}, {"op", "execute"}, {"params", std::move(params)}};
  if (command_text) request["commandText"] = *command_text;
  return Request(std::move(request))["result"];
}

json Client::GetParams(const std::string& provider) {
  return Request({{"provider", provider}, {"op", "getParams"}})["result"];
}

std::vector<std::string> Client::ListProviders() {
  return Call("Session.ListProviders").get<std::vector<std::string>>();
}

void Client::RegisterCallback(const std::string& callback_id,
                              const std::vector<std::string>& channels,
                              std::function<void(const Push&)> handler) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[callback_id] = std::move(handler);
  }
  Call("Session.RegisterCallback", {callback_id, channels});
}

bool Client::UnregisterCallback(const std::string& callback_id) {
  bool removed = Call("Session.UnregisterCallback", {callback_id}).get<bool>();
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.erase(callback_id);
  return removed;
}

}  // namespace brevant
