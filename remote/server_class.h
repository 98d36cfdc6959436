// A session class as the server sees it: its name, how to create an instance
// for a new session, and its server methods with their parameter kinds. Built
// once (immutable afterwards), shared read-only by every session thread.
#ifndef VELKARO_REMOTE_SERVER_CLASS_H_
#define VELKARO_REMOTE_SERVER_CLASS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// Arguments arrive checked against the ParamInfo kinds; a by-ref argument may
// be replaced by the method and is returned. The result is of `result` kind.
using MethodInvoker =
    std::function<nlohmann::json(SessionModule& module, std::vector<nlohmann::json>& args)>;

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

// Checks a JSON argument against its kind. Throws std::invalid_argument.
void CheckArgument(const ParamInfo& param, const nlohmann::json& value);

}  // namespace remote

#endif  // VELKARO_REMOTE_SERVER_CLASS_H_
