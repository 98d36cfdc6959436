// Applying a delta: row by row in the client's order, each with the dataset's
// own statement for its kind of change or with a generated one, in the
// dataset's update transaction.
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "db/error.h"
#include "db/sql_text.h"
#include "server/providers/dataset_provider.h"

namespace brevant {
namespace {

using remote::ChangeKind;
using remote::FieldDesc;
using remote::FieldKind;
using remote::JsonView;

// A row that cannot be applied; the batch goes on as the maximum allows.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fields this large never take part in a generated WHERE clause.
constexpr int kLargestComparedBytes = 8192;

std::optional<std::string> GuidBytes(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // {00112233-4455-6677-8899-AABBCCDDEEFF}: the first three groups are stored
  // with their bytes reversed, as the GUID structure keeps them.
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return std::nullopt;
  unsigned char b[16];
  static constexpr int kPositions[16] = {7,  5,  3,  1,  12, 10, 17, 15,
                                         20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 16; ++i) {
    int hi = hex(text[kPositions[i]]), lo = hex(text[kPositions[i] + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return std::string(reinterpret_cast<char*>(b), 16);
}

std::string Unbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// A delta value as a statement parameter of the field's kind.
db::ParamValue ToParam(const FieldDesc& field, JsonView v) {
  if (v.is_null()) return {};
  switch (field.kind) {
    case FieldKind::kSmallInt:
    case FieldKind::kInteger:
      return *v.AsInt64();
    case FieldKind::kFloat:
      return v.AsDouble();
    case FieldKind::kBoolean:
      return v.AsBool();
    case FieldKind::kBlob:
      return Unbase64(v.AsString());
    case FieldKind::kGuid: {
      if (v.AsString().empty()) return {};
      if (auto bytes = GuidBytes(v.AsString())) return *bytes;
      throw RowError("'" + std::string(v.AsString()) + "' is not a valid GUID value");
    }
    case FieldKind::kDateTime: {
      std::string text(v.AsString());
      if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
      return text;
    }
    case FieldKind::kString:
    case FieldKind::kMemo:
    case FieldKind::kDecimal:
    case FieldKind::kDate:
    case FieldKind::kTime:
      return std::string(v.AsString());
  }
  return {};
}

bool TooLargeToCompare(const FieldDesc& f) {
  if (f.kind == FieldKind::kMemo || f.kind == FieldKind::kBlob) return true;
  return (f.kind == FieldKind::kString || f.kind == FieldKind::kGuid) &&
         f.size * 4 >= kLargestComparedBytes;
}

// One apply: statements prepared once per text, the update transaction, the
// table and key found once, and the values of the row at hand.
class Applier {
 public:
  Applier(TDataSet& dataset, const remote::Delta& delta, db::Transaction& transaction)
      : dataset_(dataset),
        delta_(delta),
        tr_(transaction),
        quote_((dataset.Description().options & poUseQuoteChar) != 0),
        table_(FindTable()),
        keys_(FindKeyFields()) {}

  // Applies change i. Throws RowError, db::Error or remote::FormatError;
  // rolled_back() tells when the update transaction had to be rolled back.
  void ApplyRow(std::size_t i) {
    const remote::Change& change = delta_.changes[i];
    row_ = change.Values();
    const std::string& own = change.kind == ChangeKind::kInsert   ? dataset_.InsertSQL()
                             : change.kind == ChangeKind::kModify ? dataset_.UpdateSQL()
                                                                  : dataset_.DeleteSQL();
    if (!own.empty()) {
      if (change.kind == ChangeKind::kModify && dataset_.Description().key_changes_refused)
        RefuseKeyChanges(change);
      return RunOwn(own, change);
    }
    RunGenerated(change);
  }

  // The row as it stands in the database, in field order, or null when it
  // cannot be read.
  nlohmann::json CurrentRow(const remote::Change& change) {
    if (change.kind == ChangeKind::kInsert) return nullptr;
    try {
      std::string table = Table();
      if (keys_.empty()) return nullptr;
      row_ = change.Values();
      std::string sql = "SELECT ";
      for (std::size_t f = 0; f < delta_.fields.size(); ++f)
        sql += (f ? ", " : "") + QuotedName(delta_.fields[f].name, quote_);
      sql += " FROM " + QuotedName(table, quote_);
      std::vector<db::ParamValue> params;
      int marker = 0;
      sql += Where(change, params, marker, /*keys_only=*/true);
      db::Statement statement(tr_, sql);
      BindPositional(statement, params);
      db::Cursor cursor = statement.Open(tr_);
      if (!cursor.Next()) return nullptr;
      nlohmann::json row = nlohmann::json::array();
      for (std::size_t f = 0; f < delta_.fields.size(); ++f) {
        if (cursor.IsNull(f)) {
          row.push_back(nullptr);
          continue;
        }
        switch (delta_.fields[f].kind) {
          case FieldKind::kSmallInt:
          case FieldKind::kInteger:
            row.push_back(cursor.Int64(f));
            break;
          case FieldKind::kFloat:
            row.push_back(cursor.Double(f));
            break;
          case FieldKind::kBoolean:
            row.push_back(cursor.Int64(f) != 0);
            break;
          default:
            row.push_back(cursor.Text(f));
            break;
        }
      }
      return row;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  db::Statement& Prepare(const std::string& sql) {
    auto& slot = statements_[sql];
    if (!slot) slot = std::make_unique<db::Statement>(tr_, sql);
    return *slot;
  }

  // The value of field f before the change, and after it.
  JsonView Old(std::size_t f) const { return row_[f]; }
  JsonView New(const remote::Change& change, std::size_t f) const {
    return change.NewValue(f, row_);
  }

  // What an own statement's parameter binds: a field's value after the change
  // (a field's name or NEW_ and it), or before it (OLD_ and its name).
  struct Binding {
    std::size_t field = static_cast<std::size_t>(-1);  // none: the parameter stays null
    bool old = false;
  };
  const std::vector<Binding>& Bindings(const std::string& sql, db::Statement& statement) {
    auto [it, added] = bindings_.try_emplace(sql);
    if (!added) return it->second;
    for (const std::string& name : statement.ParamNames()) {
      Binding b;
      b.field = delta_.FieldIndex(name);
      if (b.field == static_cast<std::size_t>(-1) && name.size() > 4 &&
          (name.rfind("NEW_", 0) == 0 || name.rfind("OLD_", 0) == 0)) {
        b.old = name[0] == 'O';
        b.field = delta_.FieldIndex(std::string_view(name).substr(4));
      }
      it->second.push_back(b);
    }
    return it->second;
  }

  void RunOwn(const std::string& sql, const remote::Change& change) {
    db::Statement& statement = Prepare(sql);
    const std::vector<Binding>& bindings = Bindings(sql, statement);
    for (std::size_t p = 0; p < bindings.size(); ++p) {
      const Binding& b = bindings[p];
      if (b.field == static_cast<std::size_t>(-1)) {
        statement.SetParam(statement.ParamNames()[p], db::ParamValue());
        continue;
      }
      JsonView value = b.old ? Old(b.field) : New(change, b.field);
      statement.SetParam(statement.ParamNames()[p], ToParam(delta_.fields[b.field], value));
    }
    if (change.kind == ChangeKind::kInsert || !dataset_.Description().own_changes_must_match) {
      statement.Run(tr_);  // what it touched is not looked at
      return;
    }
    if (statement.Execute(tr_) == 0) throw RowError("Record not found or changed by another user");
  }

  // An own update finds its row by the key's new value: a changed key would
  // miss the row or rewrite another one.
  void RefuseKeyChanges(const remote::Change& change) const {
    for (std::size_t f : keys_) {
      if (!change.IsChanged(f)) continue;
      JsonView after = New(change, f), before = Old(f);
      bool same = after.is_null() ? before.is_null()
                                  : !before.is_null() && after.ToTree() == before.ToTree();
      if (!same) throw RowError("Key field " + delta_.fields[f].name + " cannot be changed");
    }
  }

  // The update table when the select names it, else the select's first table.
  std::optional<std::string> FindTable() const {
    std::vector<std::string> tables = db::SelectTables(dataset_.SelectSQL());
    const std::string& update = dataset_.UpdateTableName();
    if (!update.empty())
      for (const std::string& t : tables)
        if (remote::EqualsIgnoreCase(t, update)) return update;
    if (tables.empty()) return std::nullopt;
    return tables.front();
  }

  const std::string& Table() const {
    if (!table_) throw RowError("Unable to resolve records.  Table name not found.");
    return *table_;
  }

  std::vector<std::size_t> FindKeyFields() const {
    std::vector<std::size_t> keys;
    for (std::size_t f = 0; f < delta_.fields.size(); ++f)
      if (delta_.fields[f].flags & remote::pfInKey) keys.push_back(f);
    if (!keys.empty()) return keys;
    for (const std::string& name : dataset_.KeyFieldList()) {
      std::size_t f = delta_.FieldIndex(name);
      if (f != static_cast<std::size_t>(-1)) keys.push_back(f);
    }
    return keys;
  }

  // " WHERE ..." by the update mode, with the old values to bind.
  // Markers are named :P1, :P2... after those already used (`marker`).
  // keys_only: find the row by its key alone (reading the current row).
  std::string Where(const remote::Change& change, std::vector<db::ParamValue>& params, int& marker,
                    bool keys_only = false) const {
    std::vector<std::size_t> fields;
    auto add = [&](std::size_t f) {
      for (std::size_t g : fields)
        if (g == f) return;
      if (!TooLargeToCompare(delta_.fields[f])) fields.push_back(f);
    };
    TUpdateMode mode = keys_only ? TUpdateMode::upWhereKeyOnly : dataset_.Description().update_mode;
    if (mode != TUpdateMode::upWhereAll)
      for (std::size_t f : keys_) add(f);
    for (std::size_t f = 0; f < delta_.fields.size(); ++f) {
      bool in_where = (delta_.fields[f].flags & remote::pfInWhere) != 0;
      if (mode == TUpdateMode::upWhereAll && in_where) add(f);
      if (mode == TUpdateMode::upWhereChanged && in_where && change.IsChanged(f)) add(f);
    }
    if (fields.empty()) throw RowError("Unable to find record.  No key specified");
    std::string where = " WHERE ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldDesc& field = delta_.fields[fields[i]];
      where += (i ? " AND " : "") + QuotedName(field.name, quote_);
      JsonView old = Old(fields[i]);
      if (old.is_null()) {
        where += " IS NULL";
      } else {
        where += " = :P" + std::to_string(++marker);
        params.push_back(ToParam(field, old));
      }
    }
    return where;
  }

  static void BindPositional(db::Statement& statement, const std::vector<db::ParamValue>& values) {
    // Generated statements name their markers :P1, :P2... in order of use.
    const auto& names = statement.ParamNames();
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
      statement.SetParam(names[i], values[i]);
  }

  void RunGenerated(const remote::Change& change) {
    const std::string& table_name = Table();
    std::string table = QuotedName(table_name, quote_);
    std::vector<db::ParamValue> params;
    std::string sql;
    int marker = 0;
    auto next_marker = [&] { return ":P" + std::to_string(++marker); };
    if (change.kind == ChangeKind::kInsert) {
      std::string columns, values;
      for (std::size_t f = 0; f < delta_.fields.size(); ++f) {
        JsonView v = New(change, f);
        if (!(delta_.fields[f].flags & remote::pfInUpdate) || v.is_null()) continue;
        columns += (columns.empty() ? "" : ", ") + QuotedName(delta_.fields[f].name, quote_);
        values += (values.empty() ? "" : ", ") + next_marker();
        params.push_back(ToParam(delta_.fields[f], v));
      }
      sql = columns.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                            : "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")";
    } else {
      if (change.kind == ChangeKind::kModify) {
        std::string set;
        for (std::size_t f = 0; f < delta_.fields.size(); ++f) {
          if (!(delta_.fields[f].flags & remote::pfInUpdate) || !change.IsChanged(f)) continue;
          set += (set.empty() ? "" : ", ") + QuotedName(delta_.fields[f].name, quote_) + " = " +
                 next_marker();
          params.push_back(ToParam(delta_.fields[f], New(change, f)));
        }
        if (set.empty()) return;  // nothing updatable changed: applied as it is
        sql = "UPDATE " + table + " SET " + set;
      } else {
        sql = "DELETE FROM " + table;
      }
      sql += Where(change, params, marker);
    }
    db::Statement& statement = Prepare(sql);
    BindPositional(statement, params);
    // An insert into a table inserts its row or fails; only a view's triggers
    // could do otherwise, so only then is the count worth its round trip.
    if (change.kind == ChangeKind::kInsert && !dataset_.IsViewOrUnknown(table_name)) {
      statement.Run(tr_);
      return;
    }
    std::uint64_t rows = statement.Execute(tr_);
    if (rows > 1) {
      rolled_back_ = true;
      throw RowError("Update affected more than 1 record.");
    }
    if (rows == 0) throw RowError("Record not found or changed by another user");
  }

 public:
  bool rolled_back() const { return rolled_back_; }

 private:
  TDataSet& dataset_;
  const remote::Delta& delta_;
  db::Transaction& tr_;
  const bool quote_;
  std::map<std::string, std::unique_ptr<db::Statement>> statements_;
  std::map<std::string, std::vector<Binding>> bindings_;  // by own statement text
  const std::optional<std::string> table_;
  const std::vector<std::size_t> keys_;
  std::vector<JsonView> row_;  // the values of the change at hand, as read or given
  bool rolled_back_ = false;
};

}  // namespace

remote::ApplyResult TDataSetProvider::Apply(const remote::Delta& delta, int max_errors) {
  if (dataset_.Description().options & poReadOnly)
    throw std::runtime_error("Cannot apply updates to a ReadOnly provider");
  db::TransactionSlot& slot = dataset_.UpdateTransaction();
  db::ApplyScope scope(slot);
  remote::ApplyResult result;
  {
    Applier applier(dataset_, delta, scope.Get());
    for (std::size_t i = 0; i < delta.changes.size(); ++i) {
      std::string message;
      try {
        applier.ApplyRow(i);
        continue;
      } catch (const RowError& e) {
        message = e.what();
      } catch (const db::Error& e) {
        if (!e.ConnectionUsable()) throw;
        message = e.what();
      } catch (const remote::FormatError& e) {
        message = e.what();
      }
      ++result.error_count;
      nlohmann::json current =
          applier.rolled_back() ? nlohmann::json() : applier.CurrentRow(delta.changes[i]);
      result.rejected.push_back({i, std::move(message), delta.changes[i], std::move(current)});
      if (applier.rolled_back()) break;
      if (max_errors >= 0 && result.error_count > max_errors) break;
    }
    if (applier.rolled_back()) {
      slot.Rollback();
      return result;
    }
  }
  if (max_errors < 0 || result.error_count <= max_errors) scope.Commit();
  return result;
}

}  // namespace brevant
