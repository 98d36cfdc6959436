// A session's dataset: the select text with its parameters, the update table
// and key fields, and the open cursor of a read. It reads through its
// connection's read transaction, which stays started between requests.
//
// Parameters are kept by name (without regard to ASCII case) for the life of
// the session, null until first assigned, and bound to whatever statement the
// current select text is. The field list is built each time the dataset
// opens: from the description's field table when it has one (kinds, flags
// and defaults as declared, text widths from the columns), else from the
// columns of the select with the default flags.
//
// Threads: used by its session's thread only; the batches it fetches may be
// written out on another.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/statement.h"
#include "remote/data_packet.h"
#include "remote/provider.h"
#include "server/providers/provider_description.h"

namespace brevant {

class TDataSet {
 public:
  // REQUIRES: description, connection and slots outlive the dataset.
  TDataSet(const ProviderDescription& description, db::Connection& connection,
           db::TransactionSlot& read, db::TransactionSlot& update);
  ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  const std::string& Name() const { return name_; }
  const ProviderDescription& Description() const { return description_; }
  db::TransactionSlot& ReadTransaction() { return read_; }
  db::TransactionSlot& UpdateTransaction() { return update_; }

  const std::string& SelectSQL() const { return select_sql_; }
  // Replaces the select text (closing the dataset); stays for the session.
  void SetSelectSQL(std::string sql);
  // The main WHERE condition and ORDER BY list of the current select text.
  void SetConditions(std::string_view condition, std::string_view order_by);
  // The dataset's own insert, update and delete statements (empty: generated).
  const std::string& InsertSQL() const { return insert_sql_; }
  const std::string& UpdateSQL() const { return update_sql_; }
  const std::string& DeleteSQL() const { return delete_sql_; }
  const std::string& UpdateTableName() const { return update_table_; }
  const std::string& KeyFields() const { return key_fields_; }
  void SetUpdateTableName(std::string name) { update_table_ = std::move(name); }
  void SetKeyFields(std::string fields) { key_fields_ = std::move(fields); }
  // The key field names, split at ";" and trimmed.
  std::vector<std::string> KeyFieldList() const;

  // Assigns the parameter `name` (any ASCII case) for this and later reads.
  void SetParam(std::string_view name, db::ParamValue value);

  // Opens on the current select text with the current parameter values:
  // starts the read transaction when needed, prepares, opens the cursor and
  // builds the field list. Throws db::Error (the dataset stays closed).
  void Open();
  bool Active() const { return cursor_.has_value(); }
  const std::vector<remote::FieldDesc>& Fields() const { return format_->fields; }
  // The next rows, at most `max_rows` and about kBatchBytes as stored: a batch
  // that needs neither this dataset nor its connection to be written as packet
  // rows, on any thread. Empty after the last row (the dataset stays open
  // until Close). REQUIRES: Active(). Throws db::Error.
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  std::unique_ptr<remote::PacketRows> Fetch(std::size_t max_rows);
  // Ends the read; the prepared statement is kept for the next one.
  void Close() noexcept;

  // Whether the named table is a view (or is not found as it is named), so
  // that what a statement on it touched must be counted. Throws db::Error.
  bool IsViewOrUnknown(const std::string& table);

  // The prepared select statement (prepared in the read transaction when
  // needed). Throws db::Error.
  db::Statement& Prepared();
  // Runs the current select text once in the read transaction with the
  // current parameter values: a text that returns rows is opened and closed.
  void ExecuteOnce();

 private:
  void Unprepare() noexcept;
  void BindParams(db::Statement& statement) const;
  // The default the database declares for relation.column (or its domain), as
  // a field's default expression; nullopt when there is none.
  std::optional<std::string> DatabaseDefault(const std::string& relation,
                                             const std::string& column);
  // AutoReWriteSqls: derives insert, update and delete statements for the
  // update table from the open statement's columns, when the select text,
  // update table or key fields changed since they were last derived.
  void RewriteStatements(const std::vector<db::FieldDesc>& columns);
  // The columns of the table's primary key, else of its first unique key.
  std::vector<std::string> TableKey(const std::string& table);

  const ProviderDescription& description_;
  const std::string name_;
  db::Connection& connection_;
  db::TransactionSlot& read_;
  db::TransactionSlot& update_;
  std::string select_sql_;
  std::string insert_sql_, update_sql_, delete_sql_;
  std::string update_table_;
  std::string key_fields_;
  std::map<std::string, db::ParamValue> params_;  // by upper-case name
  std::unique_ptr<db::Statement> statement_;      // for select_sql_, once prepared
  std::optional<db::Cursor> cursor_;
  // How the open cursor's rows become packet rows; shared with fetched batches.
  struct PacketFormat {
    std::vector<remote::FieldDesc> fields;
    std::vector<std::size_t> column_of_field;  // cursor column of each packet field
  };
  class FetchedRows;
  std::shared_ptr<const PacketFormat> format_ = std::make_shared<PacketFormat>();
  std::optional<std::string> rewritten_for_;  // select, table and keys last derived for
  std::map<std::string, bool> views_;         // IsViewOrUnknown answers by table name
  // Database defaults already looked up, by "RELATION.COLUMN".
  std::map<std::string, std::optional<std::string>> database_defaults_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A table or column name for a statement: in double quotes (with inner
// quotes doubled) when `quote`, else as it is.
std::string QuotedName(std::string_view name, bool quote);

// A column's or domain's declared default ("DEFAULT 2", "DEFAULT 'TODAY'",
// "DEFAULT CURRENT_TIMESTAMP") as a field's default expression ("2", "TODAY",
// "now"); nullopt for none or NULL.
std::optional<std::string> DefaultExpression(std::string_view source);

// The kind of a column as the packet describes it (text widths in characters,
// exact numbers with their precision and scale).
remote::FieldDesc DescribeColumn(const db::FieldDesc& column);

}  // namespace brevant
