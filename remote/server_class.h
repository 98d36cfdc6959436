// A session class as the server sees it: its name, how to create an instance
// for a new session, and its server methods with their parameter kinds. Built
// once (immutable afterwards), shared read-only by every session thread.
#ifndef VELKARO_REMOTE_SERVER_CLASS_H_
#define VELKARO_REMOTE_SERVER_CLASS_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/json_document.h"
#include "remote/session_module.h"

namespace remote {

// Value kinds of server method parameters and results.
enum class ValueKind {
  kNone,       // no result
  kString,     // JSON string
  kBoolean,    // JSON true/false
  kInteger,    // JSON integer
  kDateTime,   // "YYYY-MM-DDTHH:MM:SS.ffff"
  kJsonValue,  // any JSON value
  kJsonArray,  // a JSON array
  kVariant,    // null, scalar, array or object (a variant, possibly an array of them)
};
std::string_view ValueKindName(ValueKind kind);

struct ParamInfo {
  std::string name;
  ValueKind kind = ValueKind::kString;
  bool by_ref = false;  // its new value goes back to the caller
};

// One call of a server method. The arguments are views into the request,
// already checked against the ParamInfo kinds; a method that reads a large
// structured argument (a variant) reads it in place. A by-reference argument
// goes back as it came unless the method sets its new value.
struct MethodCall {
  std::vector<JsonView> args;
  // By position, for methods with by-reference parameters, as JSON text;
  // unset: as sent.
  std::vector<std::optional<std::string>> new_values;

  std::string String(std::size_t i) const { return std::string(args.at(i).AsString()); }
  bool Bool(std::size_t i) const { return args.at(i).AsBool(); }
  void SetByRef(std::size_t i, const nlohmann::json& value) { new_values.at(i) = value.dump(); }
  // REQUIRES: json_text is one complete JSON value (written with JsonWriter).
  void SetByRefText(std::size_t i, std::string json_text) {
    new_values.at(i) = std::move(json_text);
  }
};

// Returns the result, of the method's `result` kind.
using MethodInvoker = std::function<nlohmann::json(SessionModule& module, MethodCall& call)>;

struct MethodInfo {
  std::string name;
  std::vector<ParamInfo> params;
  ValueKind result = ValueKind::kNone;
  MethodInvoker invoke;
};

struct ServerClassInfo {
  std::string name;  // e.g. "TServerMethods1"
  std::function<std::unique_ptr<SessionModule>()> create;
  std::vector<MethodInfo> methods;

  // Method by name without regard to case, or nullptr.
  const MethodInfo* FindMethod(std::string_view method) const;
};

// Checks an argument against its kind. Throws std::invalid_argument.
void CheckArgument(const ParamInfo& param, JsonView value);

}  // namespace remote

#endif  // VELKARO_REMOTE_SERVER_CLASS_H_
