// Method lookup and argument checks of a session class.
#include "remote/server_class.h"

#include <stdexcept>

#include "remote/data_packet.h"

namespace remote {

// Gives value kinds their names, finds a class's method by name without regard to case, and checks
// one request argument against its parameter's declared kind, throwing std::invalid_argument on a
// mismatch.
std::string_view ValueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNone:
      return "none";
    case ValueKind::kString:
      return "string";
    case ValueKind::kBoolean:
      return "boolean";
    case ValueKind::kInteger:
      return "integer";
    case ValueKind::kDateTime:
      return "datetime";
    case ValueKind::kJsonValue:
      return "json";
    case ValueKind::kJsonArray:
      return "jsonarray";
    case ValueKind::kVariant:
      return "variant";
  }
  // Reached only when kind holds a value outside the enumerators; it falls back to "none".
  return "none";
}

// A linear scan that returns the first match, so of two names differing only in case the earlier
// one in methods wins.
const MethodInfo* ServerClassInfo::FindMethod(std::string_view method) const {
  for (const auto& m : methods)
    if (EqualsIgnoreCase(m.name, method)) return &m;
  return nullptr;
}

void CheckArgument(const ParamInfo& param, JsonView v) {
  // The error names an integer value "an integer" instead of its JSON type name.
  auto fail = [&](const char* expected) {
    throw std::invalid_argument("parameter " + param.name + ": " + expected + " expected, got " +
                                std::string(v.is_integer() ? "an integer" : v.type_name()));
  };
  switch (param.kind) {
    case ValueKind::kString:
      if (!v.is_string()) fail("a string");
      return;
    case ValueKind::kBoolean:
      if (!v.is_bool()) fail("a boolean");
      return;
    case ValueKind::kInteger:
      if (!v.AsInt64()) fail("an integer");
      return;
    // Only the string type is checked here; CheckValue, given a date-time field named after the
    // parameter, checks the text itself.
    case ValueKind::kDateTime: {
      if (!v.is_string()) fail("a date and time string");
      FieldDesc f;
      f.name = param.name;
      f.kind = FieldKind::kDateTime;
      CheckValue(f, v);
      return;
    }
    case ValueKind::kJsonArray:
      if (!v.is_array()) fail("a JSON array");
      return;
    // These kinds accept any value, so nothing is checked.
    case ValueKind::kNone:
    case ValueKind::kJsonValue:
    case ValueKind::kVariant:
      return;
  }
}

}  // namespace remote
