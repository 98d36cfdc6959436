// Prepared statements with ":NAME" parameters and row-by-row result cursors.
//
// A Statement is prepared once on a connection and runs in any transaction of it. Parameters
// are set by name; a value is sent in the form it was given (integer, double, text, boolean)
// and the server converts it to the parameter's type, so decimals and dates given as text are
// exact. A Cursor streams rows one at a time and decodes a value only when asked: integers
// and decimals exactly, dates and times as ISO text, blobs as their bytes.
//
// Threads: a Statement and its cursors are used by one thread at a time, like their
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.h"

namespace Firebird {
class IStatement;
class IResultSet;
class IMessageMetadata;
class IStatus;
}  // namespace Firebird

namespace db {

// A database timestamp; `fraction` counts 1/10000 seconds, the server's precision.
struct Timestamp {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, fraction = 0;
  // "YYYY-MM-DDTHH:MM:SS.ffff".
  std::string ToString() const;
  bool operator==(const Timestamp&) const = default;
};

enum class FieldType {
  kText,      // CHAR: trailing pad blanks are removed when read
  kVarText,   // VARCHAR
  kSmallInt,  // 16-bit, may carry a scale
  kInteger,   // 32-bit, may carry a scale
  kBigInt,    // 64-bit, may carry a scale (NUMERIC(18,4) money is kBigInt with scale -4)
  kFloat,
  kDouble,
  kDate,
  kTime,
  kTimestamp,
  kBoolean,
  kBlob,
  kNull,  // the type of a bare NULL or parameter marker
};

struct FieldDesc {
  std::string name;      // column name; empty for an expression
  std::string alias;     // the name the row presents (AS name, or the column name)
  std::string relation;  // table or view; empty for an expression
  FieldType type = FieldType::kNull;
  int sub_type = 0;          // blob sub type (1: text)
  unsigned length = 0;       // bytes in the row buffer
  unsigned char_length = 0;  // characters for text types, else `length`
  int scale = 0;             // power of ten of exact numbers: -4 for four decimals
  bool nullable = true;
  unsigned charset = 0;  // Firebird character set id (4: UTF8, 1: OCTETS)
};

// A parameter value; std::monostate sends NULL.
using ParamValue = std::variant<std::monostate, std::int64_t, double, std::string, bool>;

class Cursor;

// Where each value of a statement's result rows lies in a row buffer. Shared by
// the statement and the rows fetched from it, so fetched rows stay readable
// whatever happens to the statement later.
struct RowLayout {
  std::vector<FieldDesc> fields;
  std::vector<unsigned> offsets, null_offsets;
  unsigned length = 0;  // bytes of one row
};

// One result row in its stored form, decoded only when asked: integers and
// decimals exactly, dates and times as ISO text. Reading a row needs no
// connection, so any thread may read a fetched row; a blob's bytes are
// there when the row was fetched into a RowBatch (a cursor reads them).
class RowView {
 public:
  // Bytes ScalarText needs.
  static constexpr size_t kScalarTextBytes = 48;

  RowView(const RowLayout& layout, const unsigned char* row, const std::string* blobs)
      : layout_(&layout), row_(row), blobs_(blobs) {}

  const std::vector<FieldDesc>& Fields() const { return layout_->fields; }
  // REQUIRES: i < Fields().size().
  bool IsNull(size_t i) const;
  // Raw bytes of a text field (pad blanks of CHAR removed). Throws std::logic_error for
  // other types.
  std::string_view TextView(size_t i) const;
  // The stored integer of an exact number, before its scale: 123400 for 12.3400 at scale -4;
  // booleans as 1/0. Throws std::logic_error for other types.
  std::int64_t Int64(size_t i) const;
  // The numeric value as double (exact numbers scaled). Throws std::logic_error for text.
  double Double(size_t i) const;
  // Date, time or timestamp. Throws std::logic_error for other types.
  Timestamp TimestampValue(size_t i) const;
  // The text of a number, date, time or boolean, written into `buffer` (kScalarTextBytes):
  // exact digits ("-12.3400" at scale -4), shortest round-trip form for floating point, ISO
  // dates and times, "1"/"0". Throws std::logic_error for text and blobs.
  std::string_view ScalarText(size_t i, char* buffer) const;
  // A blob's bytes. Throws std::logic_error when the row holds none (not a blob, or a row
  // of a cursor, which reads them itself).
  std::string_view BlobBytes(size_t i) const;
  // The value as text, as Cursor::Text describes. Empty for NULL.
  std::string Text(size_t i) const;

 private:
  const unsigned char* Data(size_t i) const { return row_ + layout_->offsets[i]; }

  const RowLayout* layout_;
  const unsigned char* row_;
  const std::string* blobs_;  // a batch's blob bytes, or null
};

// Rows fetched from a cursor and kept in their stored form, with their blobs'
// bytes, so that they can be read after the cursor moved on, on another thread.
class RowBatch {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Bytes the rows and their blobs take.
  size_t bytes() const { return rows_.size() + blobs_.size(); }
  // REQUIRES: r < size().
  RowView Row(size_t r) const {
    return RowView(*layout_, rows_.data() + r * layout_->length, &blobs_);
  }
  const std::vector<FieldDesc>& Fields() const { return layout_->fields; }

 private:
  friend class Cursor;
  std::shared_ptr<const RowLayout> layout_;
  std::vector<unsigned char> rows_;
  std::string blobs_;  // each non-null blob's bytes; its slot in the row says where
  size_t count_ = 0;
};

class Statement {
 public:
  // Prepares `sql` in `transaction`'s connection. Throws db::Error for a faulty statement.
  Statement(Transaction& transaction, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Distinct parameter names, upper case, in order of first use.
  const std::vector<std::string>& ParamNames() const { return distinct_names_; }
  // The type of each distinct parameter (as the server placed its first use), in the order
  // of ParamNames(); `name` and `alias` hold the parameter name.
  const std::vector<FieldDesc>& ParamFields() const { return param_fields_; }
  // Sets every use of parameter `name` (any case). Throws std::out_of_range for an unknown
  // name. Values stay set until changed; all start as NULL.
  void SetParam(std::string_view name, ParamValue value);
  void ClearParams();

  // Output columns (of the rows, or of RETURNING).
  const std::vector<FieldDesc>& Fields() const { return layout_->fields; }
  bool ReturnsRows() const { return has_cursor_; }

  // Runs a statement that opens no cursor; returns the rows it inserted, updated or deleted.
  // Throws db::Error.
  std::uint64_t Execute(Transaction& transaction);
  // The same without asking how many rows it touched, which costs a round trip of its own
  // to a server. Throws db::Error.
  void Run(Transaction& transaction);
  // Opens the result rows in `transaction`. The cursor must end before the statement and the
  // transaction do. Throws db::Error.
  Cursor Open(Transaction& transaction);

 private:
  friend class Cursor;
  // How a parameter travels: its own type, or coerced to the form of the value given.
  enum class Form { kNative, kInt64, kDouble, kText, kBoolean, kBlobText };
  void FillInput(Transaction& transaction);

  Firebird::IStatement* statement_ = nullptr;
  Firebird::IMessageMetadata* in_meta_ = nullptr;    // as prepared
  Firebird::IMessageMetadata* out_meta_ = nullptr;   // as prepared; null without rows
  Firebird::IMessageMetadata* sent_meta_ = nullptr;  // the input as last sent
  std::vector<Form> sent_forms_;
  std::vector<unsigned> sent_text_lengths_;
  std::vector<unsigned char> in_buffer_;
  std::vector<std::string> names_;  // per marker
  std::vector<std::string> distinct_names_;
  std::vector<size_t> value_of_marker_;  // index into values_
  std::vector<ParamValue> values_;       // per distinct name
  std::shared_ptr<RowLayout> layout_ = std::make_shared<RowLayout>();
  std::vector<FieldDesc> param_fields_;
  bool has_cursor_ = false;
};

// Result rows of one open statement. Move-only; closes the cursor when destroyed.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  ~Cursor();

  // Advances to the next row; false after the last one (the cursor is then closed).
  // Throws db::Error.
  bool Next();
  // Fetches up to `max_rows` rows into `batch` (replacing what it held), stopping early once
  // the rows and their blobs take `max_bytes`; blobs are read whole. Returns the rows fetched:
  // 0 after the last (the cursor is then closed). The current row is then undefined.
  // Throws db::Error.
  size_t FetchBatch(RowBatch& batch, size_t max_rows, size_t max_bytes);
  const std::vector<FieldDesc>& Fields() const { return statement_->Fields(); }
  // Index of the field presented as `alias` (any case), or -1.
  int FieldIndex(std::string_view alias) const;

  // The current row. REQUIRES: Next() returned true.
  RowView Row() const { return RowView(*statement_->layout_, row_.data(), nullptr); }

  // Accessors of the current row. REQUIRES: Next() returned true, i < Fields().size().
  bool IsNull(size_t i) const { return Row().IsNull(i); }
  // The value as text: exact digits for numbers ("-12.3400" at scale -4), shortest round-trip
  // form for floating point, ISO dates and times, "1"/"0" for booleans, blob bytes.
  // Empty for NULL.
  std::string Text(size_t i) const;
  // The stored integer of an exact number, before its scale: 123400 for 12.3400 at scale -4;
  // booleans as 1/0. Throws std::logic_error for other types.
  std::int64_t Int64(size_t i) const { return Row().Int64(i); }
  // The numeric value as double (exact numbers scaled). Throws std::logic_error for text.
  double Double(size_t i) const { return Row().Double(i); }
  // Date, time or timestamp. Throws std::logic_error for other types.
  Timestamp TimestampValue(size_t i) const { return Row().TimestampValue(i); }
  // Raw bytes of a text field (pad blanks of CHAR removed). Valid until Next().
  std::string_view TextView(size_t i) const { return Row().TextView(i); }

 private:
  friend class Statement;
  Cursor(Statement& statement, Transaction& transaction, Firebird::IResultSet* result_set);
  // Appends the bytes of the blob whose id lies at `id`.
  void ReadBlob(const unsigned char* id, std::string& out) const;
  void CloseResultSet(Firebird::IStatus* status);

  Statement* statement_;
  Transaction* transaction_;
  Firebird::IResultSet* result_set_;
  Firebird::IStatus* status_;  // one for the cursor's life: fetching allocates nothing per row
  std::vector<unsigned char> row_;
};

// The database server's current timestamp, read in `transaction` with a one-row query.
Timestamp ServerTime(Transaction& transaction);

}  // namespace db
