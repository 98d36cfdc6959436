// Datasets: select text, kept parameters, cursor and field list.
#include "server/providers/dataset.h"

#include <cctype>
#include <cstdio>

#include "db/sql_text.h"
#include "remote/json_writer.h"

namespace brevant {
namespace {

// Only ASCII letters are converted, so other bytes pass through unchanged. params_ keys are stored
// in this form, so a parameter set in any case lands on one key.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Standard Base64 with '=' padding. For example, "M" gives "TQ==" and "Ma" gives "TWE=".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The output is exactly four characters for each started group of three bytes; for example, 5
  // bytes give (7 / 3) * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Only whole triples are handled here. The test is written as i + 2 < size so that no unsigned
  // subtraction can wrap on 0 or 1 byte.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A remainder of 1 or 2 bytes yields two or three characters, padded to four with '='.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A GUID kept as its 16 stored bytes, as text: "{00112233-4455-6677-8899-AABBCCDDEEFF}"
// with the first three groups in the byte order of the GUID structure.
std::string GuidText(std::string_view b) {
  // A value that is not exactly 16 bytes is passed through unchanged.
  if (b.size() != 16) return std::string(b);
  auto u = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  // 38 characters plus the terminating zero. Bytes 00..0F give
  // "{03020100-0504-0706-0809-0A0B0C0D0E0F}": the first three groups are reversed and the last two
  // are not.
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", u(3),
                u(2), u(1), u(0), u(5), u(4), u(7), u(6), u(8), u(9), u(10), u(11), u(12), u(13),
                u(14), u(15));
  return text;
}

}  // namespace

// Normalises a stored default source into the client's form. It trims the text, drops a leading
// DEFAULT keyword and returns nullopt for an empty or NULL default. A quoted literal is unquoted,
// with doubled quotes collapsed. Today and now, quoted or as CURRENT_DATE and CURRENT_TIMESTAMP,
// become "TODAY" and "now", and anything else is returned as written. For example, "DEFAULT
// 'It''s'" gives "It's" and "default 0" gives "0".
std::optional<std::string> DefaultExpression(std::string_view source) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(source);
  if (s.size() >= 7 && remote::EqualsIgnoreCase(s.substr(0, 7), "DEFAULT")) s = trim(s.substr(7));
  if (s.empty() || remote::EqualsIgnoreCase(s, "NULL")) return std::nullopt;
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string text;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      text += s[i];
      // A doubled quote inside the literal adds one quote and skips its twin; the loop condition
      // keeps s[i + 1] within the text.
      if (s[i] == '\'' && s[i + 1] == '\'') ++i;
    }
    if (remote::EqualsIgnoreCase(text, "TODAY")) return "TODAY";
    if (remote::EqualsIgnoreCase(text, "NOW")) return "now";
    return text;
  }
  if (remote::EqualsIgnoreCase(s, "CURRENT_DATE")) return "TODAY";
  if (remote::EqualsIgnoreCase(s, "CURRENT_TIMESTAMP") || remote::EqualsIgnoreCase(s, "NOW"))
    return "now";
  return std::string(s);
}

// Maps a column to its packet field. The alias is preferred to the column name, and a scaled
// integer becomes a decimal whose scale is the negated column scale. For example, an INTEGER with
// scale -2 becomes kDecimal with precision 9 and scale 2.
remote::FieldDesc DescribeColumn(const db::FieldDesc& c) {
  remote::FieldDesc f;
  f.name = c.alias.empty() ? c.name : c.alias;
  auto decimal = [&](int precision) {
    f.kind = remote::FieldKind::kDecimal;
    f.precision = precision;
    f.scale = -c.scale;
  };
  switch (c.type) {
    case db::FieldType::kText:
    case db::FieldType::kVarText:
      f.kind = remote::FieldKind::kString;
      f.size = static_cast<int>(c.char_length);
      break;
    case db::FieldType::kSmallInt:
      if (c.scale == 0)
        f.kind = remote::FieldKind::kSmallInt;
      else
        decimal(4);
      break;
    case db::FieldType::kInteger:
      if (c.scale == 0)
        f.kind = remote::FieldKind::kInteger;
      else
        decimal(9);
      break;
    case db::FieldType::kBigInt:
      // BIGINT is always sent as an 18-digit decimal, even at scale 0.
      decimal(18);
      break;
    case db::FieldType::kFloat:
    case db::FieldType::kDouble:
      f.kind = remote::FieldKind::kFloat;
      break;
    case db::FieldType::kDate:
      f.kind = remote::FieldKind::kDate;
      break;
    case db::FieldType::kTime:
      f.kind = remote::FieldKind::kTime;
      break;
    case db::FieldType::kTimestamp:
      f.kind = remote::FieldKind::kDateTime;
      break;
    case db::FieldType::kBoolean:
      f.kind = remote::FieldKind::kBoolean;
      break;
    case db::FieldType::kBlob:
      // Blob subtype 1 (text) is sent as a memo; every other subtype is sent as binary.
      f.kind = c.sub_type == 1 ? remote::FieldKind::kMemo : remote::FieldKind::kBlob;
      break;
    case db::FieldType::kNull:
      f.kind = remote::FieldKind::kString;
      break;
  }
  return f;
}

// Copies the statement texts, table and key from the description so that this dataset can change
// them without touching the description.
TDataSet::TDataSet(const ProviderDescription& description, db::Connection& connection,
                   db::TransactionSlot& read, db::TransactionSlot& update)
    : description_(description),
      name_(description.DataSetName()),
      connection_(connection),
      read_(read),
      update_(update),
      select_sql_(description.select_sql),
      insert_sql_(description.insert_sql),
      update_sql_(description.update_sql),
      delete_sql_(description.delete_sql),
      update_table_(description.update_table),
      key_fields_(description.key_fields) {
  // A closing connection takes its datasets' cursors and statements with it.
  connection_.OnClosing([this, alive = std::weak_ptr<bool>(alive_)](db::Connection&) {
    // The weak pointer to alive_ expires with the dataset, so a dataset destroyed before its
    // connection closes is not called back.
    if (alive.lock()) Unprepare();
  });
}

TDataSet::~TDataSet() { Unprepare(); }

// A new select drops the prepared statement and cursor; the next Prepared call prepares the new
// text.
void TDataSet::SetSelectSQL(std::string sql) {
  Unprepare();
  select_sql_ = std::move(sql);
}

void TDataSet::SetConditions(std::string_view condition, std::string_view order_by) {
  // The WHERE and ORDER BY are set on the current select text, not on the description's.
  SetSelectSQL(db::SetMainOrderBy(db::SetMainWhere(select_sql_, condition), order_by));
}

void TDataSet::SetParam(std::string_view name, db::ParamValue value) {
  params_[Upper(name)] = std::move(value);
}

// Every parameter the statement names is bound, and names never set get an empty ParamValue, so
// none is left unbound.
void TDataSet::BindParams(db::Statement& statement) const {
  for (const std::string& name : statement.ParamNames()) {
    auto it = params_.find(name);
    statement.SetParam(name, it == params_.end() ? db::ParamValue() : it->second);
  }
}

// The select is prepared once in the read transaction and reused until Unprepare; each call also
// starts the read transaction through Start.
db::Statement& TDataSet::Prepared() {
  db::Transaction& tr = read_.Start();
  if (!statement_) statement_ = std::make_unique<db::Statement>(tr, select_sql_);
  return *statement_;
}

// Order matters: the previous cursor is closed, the statement is prepared and bound, then the
// cursor is opened. Statements are rewritten from the column list before the packet format is
// built. Without a field table every column is sent in select order. Otherwise the declared fields
// are sent in declared order, each mapped to its column index.
void TDataSet::Open() {
  Close();
  db::Statement& statement = Prepared();
  BindParams(statement);
  cursor_.emplace(statement.Open(read_.Current()));
  const std::vector<db::FieldDesc>& columns = statement.Fields();
  if (description_.auto_rewrite_sqls) RewriteStatements(columns);
  auto format = std::make_shared<PacketFormat>();
  if (description_.fields.empty()) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      format->fields.push_back(DescribeColumn(columns[c]));
      format->column_of_field.push_back(c);
    }
    format_ = std::move(format);
    return;
  }
  for (const DeclaredField& declared : description_.fields) {
    std::size_t c = 0;
    while (c < columns.size() && !remote::EqualsIgnoreCase(columns[c].alias, declared.name)) ++c;
    if (c == columns.size()) {
      Close();
      throw std::runtime_error("Field '" + declared.name + "' not found");
    }
    remote::FieldDesc f = DescribeColumn(columns[c]);
    f.name = declared.name;
    // A declared GUID is always sent as its 38-character braced text. Otherwise the declared kind
    // wins, except over a column described as a string. For example, an INTEGER column declared as
    // kBoolean is sent as a boolean.
    if (declared.kind == remote::FieldKind::kGuid) {
      f.kind = remote::FieldKind::kGuid;
      f.size = 38;
    } else if (declared.kind != f.kind && f.kind != remote::FieldKind::kString) {
      f.kind = declared.kind;
    }
    f.flags = declared.flags;
    f.default_expression = declared.default_expression;
    // A database default, when enabled and the column comes from a table, replaces the declared
    // default.
    if (description_.take_database_defaults && !columns[c].relation.empty()) {
      if (auto d = DatabaseDefault(columns[c].relation, columns[c].name)) f.default_expression = d;
    }
    format->fields.push_back(std::move(f));
    format->column_of_field.push_back(c);
  }
  format_ = std::move(format);
}

// Rows in their stored form with the packet format they are written in.
class TDataSet::FetchedRows : public remote::PacketRows {
 public:
  explicit FetchedRows(std::shared_ptr<const PacketFormat> format) : format_(std::move(format)) {}
  db::RowBatch& batch() { return batch_; }
  std::size_t size() const override { return batch_.size(); }

  // Writes one row's fields in packet order, reading each from its mapped column. A null is
  // written as JSON null whatever the kind.
  void WriteRow(remote::JsonWriter& w, std::size_t r) const override {
    const db::RowView row = batch_.Row(r);
    const PacketFormat& format = *format_;
    for (std::size_t i = 0; i < format.fields.size(); ++i) {
      const std::size_t c = format.column_of_field[i];
      if (row.IsNull(c)) {
        w.Null();
        continue;
      }
      const db::FieldType type = row.Fields()[c].type;
      switch (format.fields[i].kind) {
        case remote::FieldKind::kString:
        case remote::FieldKind::kMemo:
          // String fields accept text and blob columns directly; any other column is written as
          // its scalar text.
          if (type == db::FieldType::kText || type == db::FieldType::kVarText)
            w.String(row.TextView(c));
          else if (type == db::FieldType::kBlob)
            w.String(row.BlobBytes(c));
          else
            w.String(Scalar(row, c));
          break;
        case remote::FieldKind::kGuid:
          w.String(GuidText(row.TextView(c)));
          break;
        case remote::FieldKind::kSmallInt:
        case remote::FieldKind::kInteger:
          w.Int(row.Int64(c));
          break;
        case remote::FieldKind::kFloat:
          w.Double(row.Double(c));
          break;
        case remote::FieldKind::kBoolean:
          // Any non-zero integer counts as true.
          w.Bool(row.Int64(c) != 0);
          break;
        case remote::FieldKind::kBlob:
          // Binary values, whether blob or text columns, travel as Base64 text.
          w.String(Base64(type == db::FieldType::kBlob ? row.BlobBytes(c) : row.TextView(c)));
          break;
        case remote::FieldKind::kDecimal:
        case remote::FieldKind::kDate:
        case remote::FieldKind::kDateTime:
        case remote::FieldKind::kTime:
          // Decimals, dates and times are written as text produced by the row's scalar formatting,
          // not as JSON numbers.
          w.String(Scalar(row, c));
          break;
      }
    }
  }

 private:
  // The returned view points into scratch_ and stays valid only until the next call; each value is
  // written before the next is formatted. scratch_ is mutable because WriteRow is const.
  std::string_view Scalar(const db::RowView& row, std::size_t c) const {
    return row.ScalarText(c, scratch_);
  }

  std::shared_ptr<const PacketFormat> format_;
  db::RowBatch batch_;
  mutable char scratch_[db::RowView::kScalarTextBytes];  // the value being written
};

// Open must have been called since the last Close, because cursor_ is dereferenced. A batch stops
// at max_rows or kBatchBytes.
std::unique_ptr<remote::PacketRows> TDataSet::Fetch(std::size_t max_rows) {
  auto rows = std::make_unique<FetchedRows>(format_);
  cursor_->FetchBatch(rows->batch(), max_rows, kBatchBytes);
  return rows;
}

// The answer is cached per name. True for a view and for a name with no relation row; false only
// for a table, whose view text is null.
bool TDataSet::IsViewOrUnknown(const std::string& table) {
  if (auto it = views_.find(table); it != views_.end()) return it->second;
  db::Transaction& tr = read_.Start();
  db::Statement statement(
      tr, "SELECT RDB$VIEW_BLR IS NULL FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :T");
  statement.SetParam("T", table);
  db::Cursor cursor = statement.Open(tr);
  bool table_found = cursor.Next() && cursor.Int64(0) != 0;
  return views_[table] = !table_found;
}

// Runs the select with the current parameters without keeping a cursor. Any rows it returns are
// read through and discarded.
void TDataSet::ExecuteOnce() {
  Close();
  db::Statement& statement = Prepared();
  BindParams(statement);
  if (statement.ReturnsRows()) {
    db::Cursor cursor = statement.Open(read_.Current());
    while (cursor.Next()) {
    }
  } else {
    statement.Run(read_.Current());
  }
}

// Only the cursor is released; the statement stays prepared for the next Open.
void TDataSet::Close() noexcept { cursor_.reset(); }

// With quoting on, inner double quotes are doubled; for example, a"b becomes "a""b".
std::string QuotedName(std::string_view name, bool quote) {
  if (!quote) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + '"';
}

// The key field list is split on ';', with blanks trimmed and empty items skipped; for example, "
// A ; ;B" gives {"A", "B"}.
std::vector<std::string> TDataSet::KeyFieldList() const {
  std::vector<std::string> key;
  for (std::string_view list = key_fields_; !list.empty();) {
    std::size_t semi = list.find(';');
    std::string_view name = list.substr(0, semi);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) key.emplace_back(name);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
  }
  return key;
}

// The table's primary key is used if it has one, else its first unique constraint by name. Columns
// come in segment order, with the blank padding of system names trimmed. An empty result means the
// table has neither.
std::vector<std::string> TDataSet::TableKey(const std::string& table) {
  db::Transaction& tr = read_.Start();
  for (const char* type : {"PRIMARY KEY", "UNIQUE"}) {
    db::Statement statement(
        tr,
        "SELECT RC.RDB$CONSTRAINT_NAME, S.RDB$FIELD_NAME FROM RDB$RELATION_CONSTRAINTS RC "
        "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = RC.RDB$INDEX_NAME "
        "WHERE RC.RDB$RELATION_NAME = :T AND RC.RDB$CONSTRAINT_TYPE = :KIND "
        "ORDER BY RC.RDB$CONSTRAINT_NAME, S.RDB$FIELD_POSITION");
    statement.SetParam("T", table);
    statement.SetParam("KIND", std::string(type));
    db::Cursor cursor = statement.Open(tr);
    std::vector<std::string> key;
    std::string constraint;
    while (cursor.Next()) {
      std::string name = cursor.Text(0);
      if (!constraint.empty() && name != constraint) break;  // the first key only
      constraint = name;
      std::string column = cursor.Text(1);
      while (!column.empty() && column.back() == ' ') column.pop_back();
      key.push_back(column);
    }
    if (!key.empty()) return key;
  }
  return {};
}

// Runs only when the select, update table or key fields differ from the last rewrite. The table is
// the update table, or else the select's first table. For example, table T with columns A and B
// and key A, quoted, gives UPDATE "T" SET "A" = :A, "B" = :B WHERE "A" = :OLD_A.
void TDataSet::RewriteStatements(const std::vector<db::FieldDesc>& columns) {
  std::string state = select_sql_ + '\n' + update_table_ + '\n' + key_fields_;
  if (rewritten_for_ == state) return;
  rewritten_for_ = state;
  // Statements derived for earlier settings may name another table or key:
  // start again from the dataset's own, so that what cannot be derived now
  // falls to the generated statements.
  insert_sql_ = description_.insert_sql;
  update_sql_ = description_.update_sql;
  delete_sql_ = description_.delete_sql;
  std::vector<std::string> tables = db::SelectTables(select_sql_);
  std::string table = update_table_;
  if (table.empty() && !tables.empty()) table = tables.front();
  if (table.empty()) return;
  // The key: the key fields as set, else the table's own key.
  std::vector<std::string> key = KeyFieldList();
  // Relation names are stored upper-cased in the system tables, so the table name is converted
  // before the key is looked up.
  if (key.empty()) key = TableKey(Upper(table));
  if (key.empty()) return;  // nothing identifies a row: nothing is derived
  const bool quote = (description_.options & poUseQuoteChar) != 0;
  auto q = [&](std::string_view name) { return QuotedName(name, quote); };
  std::vector<std::string> own;  // the select's columns that belong to the update table
  // Only columns of the update table are written; expression columns have no relation and are left
  // out.
  for (const db::FieldDesc& c : columns)
    if (!c.relation.empty() && remote::EqualsIgnoreCase(c.relation, table) && !c.name.empty())
      own.push_back(c.name);
  if (own.empty()) return;
  std::string insert_columns, insert_values, set, where;
  for (const std::string& c : own) {
    insert_columns += (insert_columns.empty() ? "" : ", ") + q(c);
    // Parameter names are never quoted; each one carries its column name.
    insert_values += (insert_values.empty() ? ":" : ", :") + c;
    set += (set.empty() ? "" : ", ") + q(c) + " = :" + c;
  }
  for (const std::string& k : key) where += (where.empty() ? "" : " AND ") + q(k) + " = :OLD_" + k;
  auto fill = [&](std::string& statement, std::string derived) {
    // A derived statement replaces a given one only when statements may change; otherwise it fills
    // only an empty one.
    if (description_.can_change_sqls || statement.empty()) statement = std::move(derived);
  };
  fill(insert_sql_,
       "INSERT INTO " + q(table) + " (" + insert_columns + ") VALUES (" + insert_values + ")");
  fill(update_sql_, "UPDATE " + q(table) + " SET " + set + " WHERE " + where);
  fill(delete_sql_, "DELETE FROM " + q(table) + " WHERE " + where);
}

// Defaults are cached per relation.column, including absent ones, so each column is queried at
// most once per dataset.
std::optional<std::string> TDataSet::DatabaseDefault(const std::string& relation,
                                                     const std::string& column) {
  std::string key = relation + "." + column;
  if (auto it = database_defaults_.find(key); it != database_defaults_.end()) return it->second;
  db::Transaction& tr = read_.Start();
  db::Statement statement(
      tr,
      "SELECT COALESCE(RF.RDB$DEFAULT_SOURCE, F.RDB$DEFAULT_SOURCE) FROM RDB$RELATION_FIELDS RF "
      "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
      "WHERE RF.RDB$RELATION_NAME = :R AND RF.RDB$FIELD_NAME = :C");
  statement.SetParam("R", relation);
  statement.SetParam("C", column);
  db::Cursor cursor = statement.Open(tr);
  std::optional<std::string> result;
  if (cursor.Next() && !cursor.IsNull(0)) result = DefaultExpression(cursor.Text(0));
  database_defaults_[key] = result;
  return result;
}

// The cursor is released before the statement it was opened from.
void TDataSet::Unprepare() noexcept {
  cursor_.reset();
  statement_.reset();
}

}  // namespace brevant
