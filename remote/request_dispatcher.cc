// Request dispatch: method calls, provider requests, built-in session requests.
#include "remote/request_dispatcher.h"

#include <typeinfo>

#include "remote/frame_codec.h"

namespace remote {
namespace {

using nlohmann::json;

// Error class names the client sees: what kind of failure, not our C++ types.
std::string ErrorClass(const std::exception& e) {
  if (dynamic_cast<const FormatError*>(&e)) return "EFormatError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "EArgumentError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ERangeError";
  return "Exception";
}

const json& RequireParams(const json& request) {
  static const json kEmpty = json::array();
  auto it = request.find("params");
  if (it == request.end() || it->is_null()) return kEmpty;
  return *it;
}

// A count given as a JSON integer within the signed 64-bit range (a larger
// unsigned number must not wrap round to a small or negative one).
bool IsSignedCount(const json& j) {
  return j.is_number_integer() &&
         !(j.is_number_unsigned() && j.get<unsigned long long>() > INT64_MAX);
}

std::string RequireString(const json& j, const char* what) {
  if (!j.is_string()) throw std::invalid_argument(std::string(what) + " must be a string");
  return j.get<std::string>();
}

// Far deeper than any request needs. Copying and printing a JSON value recurse
// once per level, so a deeper message could exhaust the session thread's stack.
constexpr int kMaxJsonDepth = 512;

// Counts brackets outside strings; text that is not JSON fails the parse anyway.
bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string AnswerHello(std::string_view hello, std::uint64_t session_id,
                        std::string_view server_version) {
  json j = json::parse(hello, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("hello") || j["hello"] != kProtocolName)
    throw ProtocolError("handshake expected: {\"hello\":\"Brevant\",\"protocol\":1}");
  auto proto = j.find("protocol");
  if (proto == j.end() || !proto->is_number_integer() || *proto != kProtocolVersion)
    throw ProtocolError("unsupported protocol version; this server speaks version " +
                        std::to_string(kProtocolVersion));
  return json{{"hello", kProtocolName},
              {"protocol", kProtocolVersion},
              {"session", session_id},
              {"server", server_version}}
      .dump();
}

RequestDispatcher::RequestDispatcher(const ServerClassInfo& server_class, SessionModule& module,
                                     CallbackHub& hub,
                                     std::function<std::shared_ptr<CallbackOutlet>()> outlet_factory)
    : server_class_(server_class),
      module_(module),
      hub_(hub),
      outlet_factory_(std::move(outlet_factory)) {}

void RequestDispatcher::DropCallbacks() {
  if (outlet_) hub_.UnregisterAll(outlet_.get());
}

std::string RequestDispatcher::Handle(std::string_view message) {
  if (NestedTooDeep(message))
    throw ProtocolError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  json request = json::parse(message, nullptr, false);
  if (request.is_discarded()) throw ProtocolError("invalid JSON in request");
  if (!request.is_object()) throw ProtocolError("a request must be a JSON object");
  auto id = request.find("id");
  if (id == request.end() || !id->is_number_integer())
    throw ProtocolError("a request needs an integer \"id\"");
  json response{{"id", *id}};
  try {
    if (request.contains("method")) {
      response["result"] = CallMethod(request, response);
    } else if (request.contains("provider")) {
      response["result"] = ProviderRequest(request);
    } else {
      throw std::invalid_argument("a request names a \"method\" or a \"provider\"");
    }
  } catch (const std::exception& e) {
    response.erase("result");
    response.erase("byRef");
    response["error"] = {{"class", ErrorClass(e)}, {"message", e.what()}};
  }
  // Text from a database may not be valid UTF-8; replace rather than fail.
  return response.dump(-1, ' ', false, json::error_handler_t::replace);
}

json RequestDispatcher::CallMethod(const json& request, json& response) {
  std::string full = RequireString(request["method"], "\"method\"");
  auto dot = full.find('.');
  if (dot == std::string::npos)
    throw std::invalid_argument("method must be given as Class.Method, got \"" + full + "\"");
  std::string_view cls = std::string_view(full).substr(0, dot);
  std::string_view name = std::string_view(full).substr(dot + 1);
  const json& params = RequireParams(request);
  if (!params.is_array()) throw std::invalid_argument("\"params\" must be an array");
  if (EqualsIgnoreCase(cls, kSessionClass)) return CallBuiltIn(name, params);
  if (!EqualsIgnoreCase(cls, server_class_.name))
    throw std::invalid_argument("unknown server class \"" + std::string(cls) + "\"");
  const MethodInfo* method = server_class_.FindMethod(name);
  if (!method)
    throw std::invalid_argument("unknown method \"" + std::string(name) + "\" of " +
                                server_class_.name);
  if (params.size() != method->params.size())
    throw std::invalid_argument(server_class_.name + "." + method->name + " takes " +
                                std::to_string(method->params.size()) + " parameter(s), got " +
                                std::to_string(params.size()));
  std::vector<json> args(params.begin(), params.end());
  for (std::size_t i = 0; i < args.size(); ++i) CheckArgument(method->params[i], args[i]);
  json result = method->invoke(module_, args);
  json by_ref = json::object();
  for (std::size_t i = 0; i < args.size(); ++i)
    if (method->params[i].by_ref) by_ref[method->params[i].name] = std::move(args[i]);
  if (!by_ref.empty()) response["byRef"] = std::move(by_ref);
  return method->result == ValueKind::kNone ? json(nullptr) : result;
}

json RequestDispatcher::CallBuiltIn(std::string_view method, const json& params) {
  auto arg = [&](std::size_t i) -> const json& {
    if (i >= params.size())
      throw std::invalid_argument("Session." + std::string(method) + ": missing parameter " +
                                  std::to_string(i + 1));
    return params[i];
  };
  if (EqualsIgnoreCase(method, "RegisterCallback")) {
    std::string callback_id = RequireString(arg(0), "callback id");
    const json& channels = arg(1);
    if (!channels.is_array() || channels.empty())
      throw std::invalid_argument("channel names must be a non-empty array of strings");
    std::vector<std::string> names;
    for (const auto& c : channels) names.push_back(RequireString(c, "a channel name"));
    if (!outlet_) outlet_ = outlet_factory_();
    hub_.Register(outlet_, callback_id, std::move(names));
    return true;
  }
  if (EqualsIgnoreCase(method, "UnregisterCallback")) {
    std::string callback_id = RequireString(arg(0), "callback id");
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
  throw std::invalid_argument("unknown method \"Session." + std::string(method) + "\"");
}

json RequestDispatcher::ProviderRequest(const json& request) {
  std::string name = RequireString(request["provider"], "\"provider\"");
  Provider* provider = module_.FindProvider(name);
  if (!provider) throw std::invalid_argument("provider \"" + name + "\" not found");
  auto op_it = request.find("op");
  std::string op = op_it == request.end() ? "" : RequireString(*op_it, "\"op\"");
  auto command_text = [&]() -> std::optional<std::string> {
    auto it = request.find("commandText");
    if (it == request.end() || it->is_null()) return std::nullopt;
    return RequireString(*it, "\"commandText\"");
  };
  auto param_values = [&]() -> json {
    auto it = request.find("params");
    if (it == request.end() || it->is_null()) return json::object();
    if (!it->is_object()) throw std::invalid_argument("provider \"params\" must be an object");
    return *it;
  };
  if (op == "read") {
    ReadRequest r;
    r.params = param_values();
    r.command_text = command_text();
    if (auto it = request.find("rows"); it != request.end() && !it->is_null()) {
      if (!IsSignedCount(*it) || it->get<long long>() < -1 || it->get<long long>() == 0)
        throw std::invalid_argument("\"rows\" must be -1 (all) or a positive count");
      r.rows = it->get<long long>();
    }
    return ToJson(provider->Read(r));
  }
  if (op == "apply") {
    auto it = request.find("delta");
    if (it == request.end()) throw std::invalid_argument("apply needs a \"delta\"");
    Delta delta = DeltaFromJson(*it);
    int max_errors = -1;
    if (auto m = request.find("maxErrors"); m != request.end() && !m->is_null()) {
      if (!IsSignedCount(*m) || m->get<long long>() < -1 || m->get<long long>() > INT32_MAX)
        throw std::invalid_argument("\"maxErrors\" must be -1 or a count");
      max_errors = m->get<int>();
    }
    return ToJson(provider->Apply(delta, max_errors), delta.fields);
  }
  if (op == "execute") return provider->Execute(command_text(), param_values());
  if (op == "getParams") return provider->GetParams();
  throw std::invalid_argument("unknown provider request \"" + op +
                              "\" (read, apply, execute or getParams)");
}

}  // namespace remote
