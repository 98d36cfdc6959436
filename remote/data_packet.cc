// JSON form of data packets, deltas and apply answers, with validation of
// everything a client sends. Error texts quote a client's names and values
// only in part (QuoteForMessage).
#include "remote/data_packet.h"

#include <array>
#include <cctype>
#include <climits>
#include <limits>

namespace remote {
namespace {

// The single table behind both FieldKindName and ParseFieldKind; these names are the "kind" text
// on the wire.
constexpr std::array<std::pair<FieldKind, std::string_view>, 12> kKindNames{{
    {FieldKind::kString, "string"},
    {FieldKind::kSmallInt, "smallint"},
    {FieldKind::kInteger, "integer"},
    {FieldKind::kDecimal, "decimal"},
    {FieldKind::kDate, "date"},
    {FieldKind::kDateTime, "datetime"},
    {FieldKind::kTime, "time"},
    {FieldKind::kBoolean, "boolean"},
    {FieldKind::kFloat, "float"},
    {FieldKind::kGuid, "guid"},
    {FieldKind::kMemo, "memo"},
    {FieldKind::kBlob, "blob"},
}};

// The written "flags" array follows this order, whatever order the client sent.
constexpr std::array<std::pair<unsigned, std::string_view>, 3> kFlagNames{{
    {pfInUpdate, "pfInUpdate"},
    {pfInWhere, "pfInWhere"},
    {pfInKey, "pfInKey"},
}};

[[noreturn]] void Fail(const std::string& message) { throw FormatError(message); }

bool AllDigits(std::string_view s) {
  // An empty run fails, so "5.", ".5" and a lone "-" are all rejected.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "-?digits(.digits)?" with at most `scale` decimals and `precision` digits.
bool IsDecimalText(std::string_view s, int precision, int scale) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  std::string_view whole = s, frac;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (!AllDigits(frac)) return false;
  }
  if (!AllDigits(whole)) return false;
  // The scale is checked on the fraction as sent, before leading zeros of the whole part are
  // trimmed.
  if (static_cast<int>(frac.size()) > scale) return false;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  int digits = static_cast<int>(whole.size() + frac.size());
  // A precision of zero or less sets no digit limit. A lone "0" before the dot is not counted:
  // "0.25" with precision 2 has 3 digits, but the limit is 2+1, so it passes. "012.5" is trimmed
  // to "12" and counts 3 digits.
  return precision <= 0 || digits <= precision + (whole == "0" ? 1 : 0);
}

bool IsDateText(std::string_view s) {
  // Only the shape is checked: month and day ranges are not, so "0000-99-99" passes.
  return s.size() == 10 && AllDigits(s.substr(0, 4)) && s[4] == '-' && AllDigits(s.substr(5, 2)) &&
         s[7] == '-' && AllDigits(s.substr(8, 2));
}

// HH:MM:SS with an optional fraction of up to four digits.
bool IsTimeText(std::string_view s) {
  if (s.size() < 8 || !AllDigits(s.substr(0, 2)) || s[2] != ':' || !AllDigits(s.substr(3, 2)) ||
      s[5] != ':' || !AllDigits(s.substr(6, 2)))
    return false;
  if (s.size() == 8) return true;
  // Anything past the seconds must be a dot and 1 to 4 digits (size 10 to 13). "12:00:00." fails
  // because substr(9) is empty.
  return s[8] == '.' && s.size() <= 13 && AllDigits(s.substr(9));
}

bool IsDateTimeText(std::string_view s) {
  // The date and the time may be separated by 'T' or a space.
  return s.size() >= 19 && IsDateText(s.substr(0, 10)) && (s[10] == 'T' || s[10] == ' ') &&
         IsTimeText(s.substr(11));
}

std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte character such as
  // "é" counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

JsonView Member(JsonView j, const char* key, const char* what) {
  JsonView it = j.Find(key);
  // A missing member throws FormatError naming both the container and the key.
  if (!it) Fail(std::string(what) + " lacks \"" + key + "\"");
  return it;
}

// A short picture of a client's value for an error text.
std::string Shown(JsonView v) {
  if (v.is_string()) return QuoteForMessage(v.AsString(), 32);
  if (v.is_number()) {
    std::string_view t = v.NumberText();
    // Long number text is cut to 24 characters plus "..." to keep error texts short.
    return t.size() > 24 ? std::string(t.substr(0, 24)) + "..." : std::string(t);
  }
  if (v.is_bool()) return v.AsBool() ? "true" : "false";
  return std::string(v.is_null() ? "null" : v.is_array() ? "an array" : "an object");
}

std::string_view ChangeKindName(ChangeKind k) {
  switch (k) {
    case ChangeKind::kInsert:
      return "insert";
    case ChangeKind::kDelete:
      return "delete";
    case ChangeKind::kModify:
      return "modify";
  }
  // Reached only for a value outside the three enumerators.
  return "insert";
}

// The members of a change as it was sent (without the closing brace).
void WriteChangeMembers(JsonWriter& w, const Change& c, const std::vector<FieldDesc>& fields) {
  w.Key("type");
  w.String(ChangeKindName(c.kind));
  // Matches DeltaFromJson: an insert carries its row as "values", a delete or modify as "old".
  w.Key(c.kind == ChangeKind::kInsert ? "values" : "old");
  WriteView(w, c.values);
  if (c.kind == ChangeKind::kModify) {
    w.Key("changed");
    w.StartObject();
    for (const auto& [index, value] : c.changed) {
      // An index beyond the field list is written as its number.
      w.Key(index < fields.size() ? fields[index].name : std::to_string(index));
      WriteView(w, value);
    }
    w.EndObject();
  }
}

void CheckRow(const std::vector<FieldDesc>& fields, JsonView row, const char* what) {
  // The length is checked before CheckValue indexes fields[i], so i never runs past the field
  // list.
  if (!row.is_array() || row.size() != fields.size())
    Fail(std::string(what) + " must be an array of " + std::to_string(fields.size()) + " values");
  std::size_t i = 0;
  for (JsonView v : row) CheckValue(fields[i++], v);
}

}  // namespace

// Names are compared in ASCII only: the locale must not change what matches.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // ASCII lowering keeps lengths, so differing sizes can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string_view FieldKindName(FieldKind kind) {
  for (const auto& [k, name] : kKindNames)
    if (k == kind) return name;
  // Falls back to "string" for a kind outside the table.
  return "string";
}

FieldKind ParseFieldKind(std::string_view name) {
  for (const auto& [k, n] : kKindNames)
    if (n == name) return k;
  // FormatError derives from std::invalid_argument, so callers catching either will catch this.
  throw FormatError("unknown field kind " + QuoteForMessage(name));
}

void CheckValue(const FieldDesc& field, JsonView v) {
  // Null passes for every kind before any type check.
  if (v.is_null()) return;
  auto bad = [&](const std::string& expected) {
    Fail("field \"" + field.name + "\": " + expected + " expected, got " + Shown(v));
  };
  switch (field.kind) {
    case FieldKind::kString:
    case FieldKind::kGuid:
      if (!v.is_string()) bad("text");
      // A size of 0 means no limit. The limit is in characters, not bytes.
      if (field.size > 0 && Utf8Length(v.AsString()) > static_cast<std::size_t>(field.size))
        Fail("field \"" + field.name + "\": text longer than " + std::to_string(field.size) +
             " characters");
      return;
    case FieldKind::kMemo:
    case FieldKind::kBlob:
      if (!v.is_string()) bad("text");
      return;
    case FieldKind::kSmallInt:
    case FieldKind::kInteger: {
      // bad never returns, because Fail is [[noreturn]]. An AsInt64 with no value is treated as
      // out of range.
      if (!v.is_integer()) bad("an integer");
      auto n = v.AsInt64();
      // The bounds are -32768..32767 for smallint and the 32-bit int range for integer.
      long long lo = field.kind == FieldKind::kSmallInt ? SHRT_MIN : INT_MIN;
      long long hi = field.kind == FieldKind::kSmallInt ? SHRT_MAX : INT_MAX;
      if (!n || *n < lo || *n > hi)
        Fail("field \"" + field.name + "\": " + Shown(v) + " out of range");
      return;
    }
    case FieldKind::kDecimal:
      if (!v.is_string() || !IsDecimalText(v.AsString(), field.precision, field.scale))
        bad("a decimal string with at most " + std::to_string(field.scale) + " decimals");
      return;
    case FieldKind::kDate:
      if (!v.is_string() || !IsDateText(v.AsString())) bad("YYYY-MM-DD");
      return;
    case FieldKind::kDateTime:
      if (!v.is_string() || !IsDateTimeText(v.AsString())) bad("YYYY-MM-DDTHH:MM:SS.ffff");
      return;
    case FieldKind::kTime:
      if (!v.is_string() || !IsTimeText(v.AsString())) bad("HH:MM:SS.ffff");
      return;
    case FieldKind::kBoolean:
      if (!v.is_bool()) bad("true or false");
      return;
    case FieldKind::kFloat:
      // Any JSON number passes, integers included, with no range check.
      if (!v.is_number()) bad("a number");
      return;
  }
}

const JsonView* Change::ChangedValue(std::size_t field) const {
  // Linear search over the changed fields, in the order the client sent them.
  for (const auto& c : changed)
    if (c.first == field) return &c.second;
  return nullptr;
}

bool Change::IsChanged(std::size_t field) const { return ChangedValue(field) != nullptr; }

JsonView Change::NewValue(std::size_t field) const {
  const JsonView* v = ChangedValue(field);
  // A field not in changed keeps its old value from values.
  return v ? *v : values[field];
}

JsonView Change::NewValue(std::size_t field, const std::vector<JsonView>& row) const {
  const JsonView* v = ChangedValue(field);
  return v ? *v : row[field];
}

std::size_t Delta::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (EqualsIgnoreCase(fields[i].name, name)) return i;
  // The npos sentinel that DeltaFromJson tests for.
  return static_cast<std::size_t>(-1);
}

void WriteField(JsonWriter& w, const FieldDesc& f) {
  w.StartObject();
  w.Key("name");
  w.String(f.name);
  w.Key("kind");
  w.String(FieldKindName(f.kind));
  // Only string and guid write "size", and only decimal writes precision and scale.
  // FieldDescFromJson reads absent keys as 0.
  if (f.kind == FieldKind::kString || f.kind == FieldKind::kGuid) {
    w.Key("size");
    w.Int(f.size);
  }
  if (f.kind == FieldKind::kDecimal) {
    w.Key("precision");
    w.Int(f.precision);
    w.Key("scale");
    w.Int(f.scale);
  }
  w.Key("flags");
  w.StartArray();
  for (const auto& [bit, name] : kFlagNames)
    if (f.flags & bit) w.String(name);
  w.EndArray();
  w.Key("default");
  // With no default expression, "default" is written as null, never omitted.
  if (f.default_expression)
    w.String(*f.default_expression);
  else
    w.Null();
  w.EndObject();
}

void WriteFields(JsonWriter& w, const std::vector<FieldDesc>& fields) {
  w.StartArray();
  for (const auto& f : fields) WriteField(w, f);
  w.EndArray();
}

void WritePacket(JsonWriter& w, const DataPacket& p) {
  w.StartObject();
  w.Key("fields");
  WriteFields(w, p.fields);
  w.Key("readOnly");
  w.Bool(p.read_only);
  w.Key("rows");
  w.Json(p.rows);
  w.Key("more");
  w.Bool(p.more);
  w.EndObject();
}

void WriteDelta(JsonWriter& w, const Delta& d) {
  w.StartObject();
  w.Key("fields");
  WriteFields(w, d.fields);
  w.Key("changes");
  w.StartArray();
  for (const auto& c : d.changes) {
    w.StartObject();
    WriteChangeMembers(w, c, d.fields);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteApplyResult(JsonWriter& w, const ApplyResult& r, const std::vector<FieldDesc>& fields) {
  w.StartObject();
  w.Key("errorCount");
  w.Int(r.error_count);
  w.Key("rejected");
  w.StartArray();
  for (const auto& row : r.rejected) {
    w.StartObject();
    w.Key("change");
    w.Uint(row.change_index);
    // "change" (the index into Delta::changes) is followed by the change's own members in the same
    // object.
    WriteChangeMembers(w, row.change, fields);
    w.Key("message");
    w.String(row.message);
    w.Key("current");
    w.Json(row.current);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

FieldDesc FieldDescFromJson(JsonView j) {
  if (!j.is_object()) Fail("a field description must be an object");
  FieldDesc f;
  JsonView name = Member(j, "name", "field description");
  if (!name.is_string() || name.AsString().empty()) Fail("field name must be non-empty text");
  // The limit counts bytes, not characters.
  if (name.AsString().size() > 256) Fail("field name " + Shown(name) + " is too long");
  f.name = std::string(name.AsString());
  JsonView kind = Member(j, "kind", "field description");
  if (!kind.is_string()) Fail("field \"" + f.name + "\": kind must be text");
  f.kind = ParseFieldKind(kind.AsString());
  auto small_int = [&](const char* key) {
    JsonView it = j.Find(key);
    // An absent key gives 0. A present key must read as an integer from 0 to 65535 whatever the
    // kind.
    if (!it) return 0;
    auto v = it.AsInt64();
    if (!v || *v < 0 || *v > 65535)
      Fail("field \"" + f.name + "\": \"" + key + "\" must be an integer from 0 to 65535");
    return static_cast<int>(*v);
  };
  f.size = small_int("size");
  f.precision = small_int("precision");
  f.scale = small_int("scale");
  // Scale above 18 is rejected only for decimals; other kinds still store whatever was sent.
  if (f.kind == FieldKind::kDecimal && f.scale > 18)
    Fail("field \"" + f.name + "\": scale above 18");
  if (JsonView it = j.Find("flags")) {
    if (!it.is_array()) Fail("field \"" + f.name + "\": flags must be an array");
    // A present "flags" replaces the default pfInUpdate|pfInWhere, so an empty array gives no
    // flags. Without the key the defaults stay.
    f.flags = 0;
    for (JsonView flag : it) {
      bool known = false;
      for (const auto& [bit, fname] : kFlagNames)
        if (flag.is_string() && flag.AsString() == fname) {
          f.flags |= bit;
          known = true;
        }
      if (!known) Fail("field \"" + f.name + "\": unknown provider flag " + Shown(flag));
    }
  }
  // Null leaves default_expression empty; any other non-text value is rejected.
  if (JsonView it = j.Find("default"); !it.is_null()) {
    if (!it.is_string()) Fail("field \"" + f.name + "\": default must be text or null");
    f.default_expression = std::string(it.AsString());
  }
  return f;
}

std::vector<FieldDesc> FieldsFromJson(JsonView j) {
  if (!j.is_array()) Fail("\"fields\" must be an array of field descriptions");
  std::vector<FieldDesc> fields;
  fields.reserve(j.size());
  for (JsonView f : j) {
    fields.push_back(FieldDescFromJson(f));
    // Each new name is compared with every earlier one, ignoring ASCII case, so "ID" after "id"
    // fails.
    for (std::size_t i = 0; i + 1 < fields.size(); ++i)
      if (EqualsIgnoreCase(fields[i].name, fields.back().name))
        Fail("field name \"" + fields.back().name + "\" occurs twice");
  }
  return fields;
}

DataPacket DataPacketFromJson(JsonView j) {
  if (!j.is_object()) Fail("a data packet must be an object");
  DataPacket p;
  p.fields = FieldsFromJson(Member(j, "fields", "data packet"));
  JsonView rows = Member(j, "rows", "data packet");
  if (!rows.is_array()) Fail("\"rows\" must be an array");
  // Every row is checked against the fields before the rows are copied into the packet's tree.
  for (JsonView row : rows) CheckRow(p.fields, row, "a row");
  p.rows = rows.ToTree(std::numeric_limits<std::size_t>::max());
  p.read_only = j.Find("readOnly").AsBool();
  p.more = j.Find("more").AsBool();
  return p;
}

Delta DeltaFromJson(JsonView j) {
  if (!j.is_object()) Fail("a delta must be an object");
  Delta d;
  d.fields = FieldsFromJson(Member(j, "fields", "delta"));
  JsonView changes = Member(j, "changes", "delta");
  if (!changes.is_array()) Fail("\"changes\" must be an array");
  d.changes.reserve(changes.size());
  for (JsonView cj : changes) {
    if (!cj.is_object()) Fail("a change must be an object");
    JsonView type = Member(cj, "type", "change");
    // A non-text type becomes an empty view, so it reaches the error branch, which shows the value
    // sent.
    std::string_view t = type.is_string() ? type.AsString() : std::string_view();
    Change c;
    if (t == "insert") {
      c.kind = ChangeKind::kInsert;
      c.values = Member(cj, "values", "inserted row");
      CheckRow(d.fields, c.values, "\"values\" of an inserted row");
    } else if (t == "delete" || t == "modify") {
      c.kind = t == "delete" ? ChangeKind::kDelete : ChangeKind::kModify;
      c.values = Member(cj, "old", "changed row");
      CheckRow(d.fields, c.values, "\"old\" of a changed row");
      if (c.kind == ChangeKind::kModify) {
        JsonView changed = Member(cj, "changed", "modified row");
        if (!changed.is_object()) Fail("\"changed\" must be an object of field names");
        changed.ForEachMember([&](std::string_view name, JsonView value) {
          std::size_t index = d.FieldIndex(name);
          if (index == static_cast<std::size_t>(-1))
            Fail("\"changed\" names an unknown field " + QuoteForMessage(name));
          // Names match ignoring case, so "Price" and "price" in one object count as the same
          // field changed twice.
          if (c.IsChanged(index)) Fail("field \"" + d.fields[index].name + "\" is changed twice");
          CheckValue(d.fields[index], value);
          // The value is stored as a view into the request document, not copied; hence the Delta's
          // lifetime rule.
          c.changed.emplace_back(index, value);
        });
      }
    } else {
      Fail("change type must be \"insert\", \"delete\" or \"modify\", got " + Shown(type));
    }
    d.changes.push_back(std::move(c));
  }
  return d;
}

}  // namespace remote
