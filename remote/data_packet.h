// The data packet a provider returns for a read, the delta a client sends
// back, and the answer to an apply. These are plain values; their JSON form is
// the wire format (docs/protocol.md) and every provider builds on it.
//
// Values are JSON: text as strings; 16/32-bit integers and floating point as
// numbers; decimals and 64-bit integers as decimal strings (money with four
// places); dates "YYYY-MM-DD", date and time "YYYY-MM-DDTHH:MM:SS.ffff",
// times "HH:MM:SS.ffff"; booleans true/false; null as null.
#ifndef VELKARO_REMOTE_DATA_PACKET_H_
#define VELKARO_REMOTE_DATA_PACKET_H_

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

namespace remote {

enum class FieldKind {
  kString,    // text of `size` characters
  kSmallInt,  // 16-bit integer
  kInteger,   // 32-bit integer
  kDecimal,   // exact decimal with precision and scale; 64-bit integers have scale 0
  kDate,
  kDateTime,
  kTime,
  kBoolean,
  kFloat,     // floating point
  kGuid,      // GUID text of 38 characters
  kMemo,      // text of unbounded length
  kBlob,      // binary, base64 text
};

std::string_view FieldKindName(FieldKind kind);
// Throws std::invalid_argument for an unknown name.
FieldKind ParseFieldKind(std::string_view name);

// Provider flags as a bit set.
enum ProviderFlags : unsigned {
  pfInUpdate = 1u << 0,
  pfInWhere = 1u << 1,
  pfInKey = 1u << 2,
};
constexpr unsigned kDefaultProviderFlags = pfInUpdate | pfInWhere;

struct FieldDesc {
  std::string name;
  FieldKind kind = FieldKind::kString;
  int size = 0;       // characters for kString and kGuid, else 0
  int precision = 0;  // kDecimal
  int scale = 0;      // kDecimal
  unsigned flags = kDefaultProviderFlags;
  std::optional<std::string> default_expression;  // "TODAY", "now" or a number
};

// A value or description that breaks the format. The request that carried it
// fails with this message; the session goes on.
class FormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Checks that `value` is a valid value of the field (null always is).
// Throws FormatError naming the field.
void CheckValue(const FieldDesc& field, const nlohmann::json& value);

struct DataPacket {
  std::vector<FieldDesc> fields;
  nlohmann::json rows = nlohmann::json::array();  // array of arrays, in field order
  bool read_only = false;
  bool more = false;  // a partial read stopped after the rows asked for
};

enum class ChangeKind { kInsert, kDelete, kModify };

struct Change {
  ChangeKind kind = ChangeKind::kInsert;
  // kInsert: the values the client gave; kDelete/kModify: the values read.
  nlohmann::json values = nlohmann::json::array();
  // kModify only: the fields the client changed, by field index, with their
  // new values (null is a change to null, an absent index is no change).
  std::vector<std::pair<std::size_t, nlohmann::json>> changed;

  bool IsChanged(std::size_t field) const;
  // The value the row has after the change: changed value, else `values`.
  const nlohmann::json& NewValue(std::size_t field) const;
  const nlohmann::json& OldValue(std::size_t field) const { return values.at(field); }
};

struct Delta {
  std::vector<FieldDesc> fields;
  std::vector<Change> changes;  // the client's change-log order
  // Index of the field named `name` (case-insensitive), or npos.
  std::size_t FieldIndex(std::string_view name) const;
};

struct RejectedRow {
  std::size_t change_index = 0;  // position in Delta::changes
  std::string message;
  Change change;
  nlohmann::json current;  // the row as it now stands in the database, or null
};

struct ApplyResult {
  int error_count = 0;
  std::vector<RejectedRow> rejected;
};

nlohmann::json ToJson(const FieldDesc& field);
nlohmann::json ToJson(const DataPacket& packet);
// Moves the rows instead of copying them (large reads).
nlohmann::json ToJson(DataPacket&& packet);
nlohmann::json ToJson(const Delta& delta);
nlohmann::json ToJson(const ApplyResult& result, const std::vector<FieldDesc>& fields);

// Parse and validate; throw FormatError with a message saying what is wrong.
FieldDesc FieldDescFromJson(const nlohmann::json& j);
DataPacket DataPacketFromJson(const nlohmann::json& j);
Delta DeltaFromJson(const nlohmann::json& j);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace remote

#endif  // VELKARO_REMOTE_DATA_PACKET_H_
