// JSON form of data packets, deltas and apply answers, with validation of
// everything a client sends.
#include "remote/data_packet.h"

#include <array>
#include <cctype>
#include <climits>

namespace remote {
namespace {

using nlohmann::json;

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

constexpr std::array<std::pair<unsigned, std::string_view>, 3> kFlagNames{{
    {pfInUpdate, "pfInUpdate"},
    {pfInWhere, "pfInWhere"},
    {pfInKey, "pfInKey"},
}};

[[noreturn]] void Fail(const std::string& message) { throw FormatError(message); }

bool AllDigits(std::string_view s) {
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
  if (static_cast<int>(frac.size()) > scale) return false;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  int digits = static_cast<int>(whole.size() + frac.size());
  return precision <= 0 || digits <= precision + (whole == "0" ? 1 : 0);
}

bool IsDateText(std::string_view s) {
  return s.size() == 10 && AllDigits(s.substr(0, 4)) && s[4] == '-' &&
         AllDigits(s.substr(5, 2)) && s[7] == '-' && AllDigits(s.substr(8, 2));
}

// HH:MM:SS with an optional fraction of up to four digits.
bool IsTimeText(std::string_view s) {
  if (s.size() < 8 || !AllDigits(s.substr(0, 2)) || s[2] != ':' || !AllDigits(s.substr(3, 2)) ||
      s[5] != ':' || !AllDigits(s.substr(6, 2)))
    return false;
  if (s.size() == 8) return true;
  return s[8] == '.' && s.size() <= 13 && AllDigits(s.substr(9));
}

bool IsDateTimeText(std::string_view s) {
  return s.size() >= 19 && IsDateText(s.substr(0, 10)) && (s[10] == 'T' || s[10] == ' ') &&
         IsTimeText(s.substr(11));
}

std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

const json& Member(const json& j, const char* key, const char* what) {
  auto it = j.find(key);
  if (it == j.end()) Fail(std::string(what) + " lacks \"" + key + "\"");
  return *it;
}

json ChangedToJson(const Change& c, const std::vector<FieldDesc>& fields) {
  json changed = json::object();
  for (const auto& [index, value] : c.changed)
    changed[index < fields.size() ? fields[index].name : std::to_string(index)] = value;
  return changed;
}

std::string_view ChangeKindName(ChangeKind k) {
  switch (k) {
    case ChangeKind::kInsert: return "insert";
    case ChangeKind::kDelete: return "delete";
    case ChangeKind::kModify: return "modify";
  }
  return "insert";
}

json ChangeToJson(const Change& c, const std::vector<FieldDesc>& fields) {
  json j{{"type", ChangeKindName(c.kind)}};
  if (c.kind == ChangeKind::kInsert) {
    j["values"] = c.values;
  } else {
    j["old"] = c.values;
    if (c.kind == ChangeKind::kModify) j["changed"] = ChangedToJson(c, fields);
  }
  return j;
}

std::vector<FieldDesc> FieldsFromJson(const json& j) {
  if (!j.is_array()) Fail("\"fields\" must be an array of field descriptions");
  std::vector<FieldDesc> fields;
  fields.reserve(j.size());
  for (const auto& f : j) {
    fields.push_back(FieldDescFromJson(f));
    for (std::size_t i = 0; i + 1 < fields.size(); ++i)
      if (EqualsIgnoreCase(fields[i].name, fields.back().name))
        Fail("field name \"" + fields.back().name + "\" occurs twice");
  }
  return fields;
}

void CheckRow(const std::vector<FieldDesc>& fields, const json& row, const char* what) {
  if (!row.is_array() || row.size() != fields.size())
    Fail(std::string(what) + " must be an array of " + std::to_string(fields.size()) + " values");
  for (std::size_t i = 0; i < fields.size(); ++i) CheckValue(fields[i], row[i]);
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view FieldKindName(FieldKind kind) {
  for (const auto& [k, name] : kKindNames)
    if (k == kind) return name;
  return "string";
}

FieldKind ParseFieldKind(std::string_view name) {
  for (const auto& [k, n] : kKindNames)
    if (n == name) return k;
  throw FormatError("unknown field kind \"" + std::string(name) + "\"");
}

void CheckValue(const FieldDesc& field, const json& v) {
  if (v.is_null()) return;
  auto bad = [&](const char* expected) {
    Fail("field \"" + field.name + "\": " + expected + " expected, got " + v.dump());
  };
  switch (field.kind) {
    case FieldKind::kString:
    case FieldKind::kGuid:
      if (!v.is_string()) bad("text");
      if (field.size > 0 && Utf8Length(v.get_ref<const std::string&>()) >
                                static_cast<std::size_t>(field.size))
        Fail("field \"" + field.name + "\": text longer than " + std::to_string(field.size) +
             " characters");
      return;
    case FieldKind::kMemo:
    case FieldKind::kBlob:
      if (!v.is_string()) bad("text");
      return;
    case FieldKind::kSmallInt:
    case FieldKind::kInteger: {
      if (!v.is_number_integer()) bad("an integer");
      long long n = v.get<long long>();
      if (v.is_number_unsigned() && v.get<unsigned long long>() > LLONG_MAX) bad("an integer");
      long long lo = field.kind == FieldKind::kSmallInt ? SHRT_MIN : INT_MIN;
      long long hi = field.kind == FieldKind::kSmallInt ? SHRT_MAX : INT_MAX;
      if (n < lo || n > hi) Fail("field \"" + field.name + "\": " + v.dump() + " out of range");
      return;
    }
    case FieldKind::kDecimal:
      if (!v.is_string() ||
          !IsDecimalText(v.get_ref<const std::string&>(), field.precision, field.scale))
        bad(("a decimal string with at most " + std::to_string(field.scale) + " decimals")
                .c_str());
      return;
    case FieldKind::kDate:
      if (!v.is_string() || !IsDateText(v.get_ref<const std::string&>())) bad("YYYY-MM-DD");
      return;
    case FieldKind::kDateTime:
      if (!v.is_string() || !IsDateTimeText(v.get_ref<const std::string&>()))
        bad("YYYY-MM-DDTHH:MM:SS.ffff");
      return;
    case FieldKind::kTime:
      if (!v.is_string() || !IsTimeText(v.get_ref<const std::string&>())) bad("HH:MM:SS.ffff");
      return;
    case FieldKind::kBoolean:
      if (!v.is_boolean()) bad("true or false");
      return;
    case FieldKind::kFloat:
      if (!v.is_number()) bad("a number");
      return;
  }
}

bool Change::IsChanged(std::size_t field) const {
  for (const auto& c : changed)
    if (c.first == field) return true;
  return false;
}

const json& Change::NewValue(std::size_t field) const {
  for (const auto& c : changed)
    if (c.first == field) return c.second;
  return values.at(field);
}

std::size_t Delta::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (EqualsIgnoreCase(fields[i].name, name)) return i;
  return static_cast<std::size_t>(-1);
}

json ToJson(const FieldDesc& f) {
  json j{{"name", f.name}, {"kind", FieldKindName(f.kind)}};
  if (f.kind == FieldKind::kString || f.kind == FieldKind::kGuid) j["size"] = f.size;
  if (f.kind == FieldKind::kDecimal) {
    j["precision"] = f.precision;
    j["scale"] = f.scale;
  }
  json flags = json::array();
  for (const auto& [bit, name] : kFlagNames)
    if (f.flags & bit) flags.push_back(name);
  j["flags"] = std::move(flags);
  j["default"] = f.default_expression ? json(*f.default_expression) : json(nullptr);
  return j;
}

json ToJson(const DataPacket& p) {
  json fields = json::array();
  for (const auto& f : p.fields) fields.push_back(ToJson(f));
  return json{{"fields", std::move(fields)},
              {"rows", p.rows},
              {"readOnly", p.read_only},
              {"more", p.more}};
}

json ToJson(DataPacket&& p) {
  json fields = json::array();
  for (const auto& f : p.fields) fields.push_back(ToJson(f));
  return json{{"fields", std::move(fields)},
              {"rows", std::move(p.rows)},
              {"readOnly", p.read_only},
              {"more", p.more}};
}

json ToJson(const Delta& d) {
  json fields = json::array();
  for (const auto& f : d.fields) fields.push_back(ToJson(f));
  json changes = json::array();
  for (const auto& c : d.changes) changes.push_back(ChangeToJson(c, d.fields));
  return json{{"fields", std::move(fields)}, {"changes", std::move(changes)}};
}

json ToJson(const ApplyResult& r, const std::vector<FieldDesc>& fields) {
  json rejected = json::array();
  for (const auto& row : r.rejected) {
    json j = ChangeToJson(row.change, fields);
    j["change"] = row.change_index;
    j["message"] = row.message;
    j["current"] = row.current;
    rejected.push_back(std::move(j));
  }
  return json{{"errorCount", r.error_count}, {"rejected", std::move(rejected)}};
}

FieldDesc FieldDescFromJson(const json& j) {
  if (!j.is_object()) Fail("a field description must be an object");
  FieldDesc f;
  const json& name = Member(j, "name", "field description");
  if (!name.is_string() || name.get_ref<const std::string&>().empty())
    Fail("field name must be non-empty text");
  f.name = name.get<std::string>();
  const json& kind = Member(j, "kind", "field description");
  if (!kind.is_string()) Fail("field \"" + f.name + "\": kind must be text");
  f.kind = ParseFieldKind(kind.get_ref<const std::string&>());
  auto small_int = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 65535)
      Fail("field \"" + f.name + "\": \"" + key + "\" must be an integer from 0 to 65535");
    return it->get<int>();
  };
  f.size = small_int("size");
  f.precision = small_int("precision");
  f.scale = small_int("scale");
  if (f.kind == FieldKind::kDecimal && f.scale > 18)
    Fail("field \"" + f.name + "\": scale above 18");
  if (auto it = j.find("flags"); it != j.end()) {
    if (!it->is_array()) Fail("field \"" + f.name + "\": flags must be an array");
    f.flags = 0;
    for (const auto& flag : *it) {
      bool known = false;
      for (const auto& [bit, fname] : kFlagNames)
        if (flag.is_string() && flag.get_ref<const std::string&>() == fname) {
          f.flags |= bit;
          known = true;
        }
      if (!known) Fail("field \"" + f.name + "\": unknown provider flag " + flag.dump());
    }
  }
  if (auto it = j.find("default"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) Fail("field \"" + f.name + "\": default must be text or null");
    f.default_expression = it->get<std::string>();
  }
  return f;
}

DataPacket DataPacketFromJson(const json& j) {
  if (!j.is_object()) Fail("a data packet must be an object");
  DataPacket p;
  p.fields = FieldsFromJson(Member(j, "fields", "data packet"));
  const json& rows = Member(j, "rows", "data packet");
  if (!rows.is_array()) Fail("\"rows\" must be an array");
  for (const auto& row : rows) CheckRow(p.fields, row, "a row");
  p.rows = rows;
  if (auto it = j.find("readOnly"); it != j.end() && it->is_boolean()) p.read_only = *it;
  if (auto it = j.find("more"); it != j.end() && it->is_boolean()) p.more = *it;
  return p;
}

Delta DeltaFromJson(const json& j) {
  if (!j.is_object()) Fail("a delta must be an object");
  Delta d;
  d.fields = FieldsFromJson(Member(j, "fields", "delta"));
  const json& changes = Member(j, "changes", "delta");
  if (!changes.is_array()) Fail("\"changes\" must be an array");
  d.changes.reserve(changes.size());
  for (const auto& cj : changes) {
    if (!cj.is_object()) Fail("a change must be an object");
    const json& type = Member(cj, "type", "change");
    Change c;
    if (type == "insert") {
      c.kind = ChangeKind::kInsert;
      c.values = Member(cj, "values", "inserted row");
      CheckRow(d.fields, c.values, "\"values\" of an inserted row");
    } else if (type == "delete" || type == "modify") {
      c.kind = type == "delete" ? ChangeKind::kDelete : ChangeKind::kModify;
      c.values = Member(cj, "old", "changed row");
      CheckRow(d.fields, c.values, "\"old\" of a changed row");
      if (c.kind == ChangeKind::kModify) {
        const json& changed = Member(cj, "changed", "modified row");
        if (!changed.is_object()) Fail("\"changed\" must be an object of field names");
        for (const auto& [name, value] : changed.items()) {
          std::size_t index = d.FieldIndex(name);
          if (index == static_cast<std::size_t>(-1))
            Fail("\"changed\" names an unknown field \"" + name + "\"");
          if (c.IsChanged(index)) Fail("field \"" + name + "\" is changed twice");
          CheckValue(d.fields[index], value);
          c.changed.emplace_back(index, value);
        }
      }
    } else {
      Fail("change type must be \"insert\", \"delete\" or \"modify\", got " + type.dump());
    }
    d.changes.push_back(std::move(c));
  }
  return d;
}

}  // namespace remote
