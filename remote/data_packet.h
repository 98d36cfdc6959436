// The data packet a provider returns for a read, the delta a client sends
// back, and the answer to an apply; their JSON form is the wire format
// (docs/protocol.md) and every provider builds on it. A delta is read in place
// from the parsed request (its values are views into that document); packets
// and answers are written straight to the output with the streaming writer.
//
// Values are JSON: text as strings; 16/32-bit integers and floating point as
// numbers; decimals and 64-bit integers as decimal strings (money with four
// places); dates "YYYY-MM-DD", date and time "YYYY-MM-DDTHH:MM:SS.ffff",
// times "HH:MM:SS.ffff"; booleans true/false; null as null.
#ifndef VELKARO_REMOTE_DATA_PACKET_H_
#define VELKARO_REMOTE_DATA_PACKET_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "remote/json_document.h"
#include "remote/json_writer.h"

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
  kFloat,  // floating point
  kGuid,   // GUID text of 38 characters
  kMemo,   // text of unbounded length
  kBlob,   // binary, base64 text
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
void CheckValue(const FieldDesc& field, JsonView value);

// A packet held whole, for small providers, tests and the client library's
// simple read. Providers of large results write rows to a PacketSink instead.
struct DataPacket {
  std::vector<FieldDesc> fields;
  nlohmann::json rows = nlohmann::json::array();  // array of arrays, in field order
  bool read_only = false;
  bool more = false;  // a partial read stopped after the rows asked for
};

enum class ChangeKind { kInsert, kDelete, kModify };

struct Change {
  ChangeKind kind = ChangeKind::kInsert;
  // kInsert: the row the client gave; kDelete/kModify: the row as read. An
  // array in field order. Values() gives its elements with direct access.
  JsonView values;
  // kModify only: the fields the client changed, by field index, with their
  // new values (null is a change to null, an absent index is no change).
  std::vector<std::pair<std::size_t, JsonView>> changed;

  bool IsChanged(std::size_t field) const;
  // The value the row has after the change: changed value, else `values`.
  JsonView NewValue(std::size_t field) const;
  // The same with `values` already split up (Values()), for a caller that
  // reads many fields of the row.
  JsonView NewValue(std::size_t field, const std::vector<JsonView>& row) const;
  JsonView OldValue(std::size_t field) const { return values[field]; }
  std::vector<JsonView> Values() const { return values.Elements(); }

 private:
  // The new value of a changed field, or nullptr.
  const JsonView* ChangedValue(std::size_t field) const;
};

// REQUIRES: the document it was read from outlives the delta.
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

// JSON output through the streaming writer.
void WriteField(JsonWriter& w, const FieldDesc& field);
void WriteFields(JsonWriter& w, const std::vector<FieldDesc>& fields);
void WritePacket(JsonWriter& w, const DataPacket& packet);
void WriteDelta(JsonWriter& w, const Delta& delta);
void WriteApplyResult(JsonWriter& w, const ApplyResult& result,
                      const std::vector<FieldDesc>& fields);
// The same as text, for tests and small callers.
template <typename T>
std::string ToJsonText(const T& value) {
  std::string out;
  JsonWriter w(out);
  if constexpr (std::is_same_v<T, DataPacket>)
    WritePacket(w, value);
  else if constexpr (std::is_same_v<T, Delta>)
    WriteDelta(w, value);
  else
    WriteField(w, value);
  return out;
}

// Parse and validate; throw FormatError with a message saying what is wrong.
FieldDesc FieldDescFromJson(JsonView j);
std::vector<FieldDesc> FieldsFromJson(JsonView j);
DataPacket DataPacketFromJson(JsonView j);
// The delta's values stay views into j's document.
Delta DeltaFromJson(JsonView j);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace remote

#endif  // VELKARO_REMOTE_DATA_PACKET_H_
