// Statements, parameters and cursors; see statement.h.
#include "db/statement.h"

#include <ibase.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "db/fb_api.h"
#include "db/named_params.h"

namespace db {

using internal::Call;
using internal::CallOn;
using internal::Status;
using internal::Util;

namespace {

// TextView trims CHAR padding for every charset except kCharsetOctets. kCharsetUtf8 is the charset
// given to text sent to a non-text parameter.
constexpr unsigned kCharsetOctets = 1;
constexpr unsigned kCharsetUtf8 = 4;
// The longest VARCHAR the server takes, in bytes.
constexpr size_t kMaxTextParamBytes = 32765;

// Callers strip the nullable bit before calling. Any type not listed becomes kNull, which Text
// renders as an empty string and the typed readers reject.
FieldType ToFieldType(unsigned sql_type) {
  switch (sql_type) {
    case SQL_TEXT:
      return FieldType::kText;
    case SQL_VARYING:
      return FieldType::kVarText;
    case SQL_SHORT:
      return FieldType::kSmallInt;
    case SQL_LONG:
      return FieldType::kInteger;
    case SQL_INT64:
      return FieldType::kBigInt;
    case SQL_FLOAT:
      return FieldType::kFloat;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return FieldType::kDouble;
    case SQL_TYPE_DATE:
      return FieldType::kDate;
    case SQL_TYPE_TIME:
      return FieldType::kTime;
    case SQL_TIMESTAMP:
      return FieldType::kTimestamp;
    case SQL_BOOLEAN:
      return FieldType::kBoolean;
    case SQL_BLOB:
      return FieldType::kBlob;
    default:
      return FieldType::kNull;
  }
}

// Used to turn a byte length into char_length, so a 40-byte UTF8 field has 10 characters. Unlisted
// charsets count one byte per character.
unsigned BytesPerChar(unsigned charset) {
  switch (charset) {
    case kCharsetUtf8:
      return 4;
    case 3:
      return 3;  // UNICODE_FSS
    default:
      return 1;
  }
}

// SetParam upper-cases the name it is given, so a parameter name in any case matches the stored
// upper-case name.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Exact decimal text of raw * 10^scale, written at p (at most 42 bytes);
// returns its end.
char* PutScaled(char* p, std::int64_t raw, int scale) {
  // The negation is done in unsigned arithmetic, so the lowest int64 gets its magnitude
  // 9223372036854775808 without overflow.
  bool negative = raw < 0;
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);
  // Holds the 20 digits of the largest uint64.
  char digits[24];
  char* digits_end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  size_t count = static_cast<size_t>(digits_end - digits);
  if (negative) *p++ = '-';
  // For a scale of zero or more, raw 12 with scale 2 gives "1200". A zero value stays "0" with no
  // added zeros.
  if (scale >= 0) {
    p = std::copy(digits, digits_end, p);
    // A positive scale only comes from the server's own dialect 1 types: a few zeros.
    if (magnitude != 0) p = std::fill_n(p, std::min(scale, 18), '0');
    return p;
  }
  size_t places = std::min<size_t>(static_cast<size_t>(-scale), 18);
  // When the value has no more digits than places, a leading "0." and padding zeros are written:
  // raw -5 with scale -3 gives "-0.005". Otherwise the point is placed inside the digits: raw
  // 12345 with scale -2 gives "123.45".
  if (count <= places) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, places - count, '0');
    return std::copy(digits, digits_end, p);
  }
  p = std::copy(digits, digits_end - places, p);
  *p++ = '.';
  return std::copy(digits_end - places, digits_end, p);
}

// Fixed-width decimal digits of a non-negative value: dates and times are
// written for every row of large reads, so no format parsing here.
char* PutDigits(char* p, int value, int width) {
  // Writes from the right, so a value wider than width loses its high digits: 12345 at width 4
  // gives "2345".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// "YYYY-MM-DD" at p (at most 20 bytes); returns its end.
char* PutDate(char* p, const Timestamp& t) {
  // A year outside 0..9999 goes through snprintf so its sign and extra digits show. snprintf
  // returns the length it would have written, so the result is clamped to the 19 characters
  // actually stored.
  if (t.year < 0 || t.year > 9999) {
    int n = std::snprintf(p, 20, "%04d-%02d-%02d", t.year, t.month, t.day);
    return p + std::min(n, 19);
  }
  p = PutDigits(p, t.year, 4);
  *p++ = '-';
  p = PutDigits(p, t.month, 2);
  *p++ = '-';
  return PutDigits(p, t.day, 2);
}

// "HH:MM:SS.ffff" at p (13 bytes); returns its end.
char* PutTime(char* p, const Timestamp& t) {
  p = PutDigits(p, t.hour, 2);
  *p++ = ':';
  p = PutDigits(p, t.minute, 2);
  *p++ = ':';
  p = PutDigits(p, t.second, 2);
  *p++ = '.';
  // The fraction is in ten-thousandths of a second, as decodeTime gives it, so it is written with
  // four digits.
  return PutDigits(p, t.fraction, 4);
}

// Load and Store copy bytes with memcpy because message offsets need not be aligned for T.
template <typename T>
T Load(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void Store(unsigned char* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

}  // namespace

std::string Timestamp::ToString() const {
  // 40 bytes is enough for a date of at most 19 characters, the 'T' and the 13-character time.
  char buffer[40];
  char* p = PutDate(buffer, *this);
  *p++ = 'T';
  return std::string(buffer, PutTime(p, *this));
}

// ---- Statement ----

Statement::Statement(Transaction& transaction, std::string_view sql) {
  // Named parameters become positional markers. names holds one entry per marker, so a name used
  // twice appears twice.
  PositionalSql positional = TranslateNamedParams(sql);
  Connection& connection = transaction.GetConnection();
  Firebird::IAttachment* attachment = connection.Attachment();
  Status status;
  statement_ = CallOn(
      connection,
      [&] {
        return attachment->prepare(
            &status, transaction.Handle(), static_cast<unsigned>(positional.sql.size()),
            positional.sql.c_str(), static_cast<unsigned>(connection.SqlDialect()),
            Firebird::IStatement::PREPARE_PREFETCH_METADATA);
      },
      "cannot prepare statement");
  // A constructor that throws runs no destructor, so the interfaces already obtained are released
  // here before rethrowing.
  try {
    Call([&] {
      in_meta_ = statement_->getInputMetadata(&status);
      out_meta_ = statement_->getOutputMetadata(&status);
      has_cursor_ = (statement_->getFlags(&status) & Firebird::IStatement::FLAG_HAS_CURSOR) != 0;
      // A plain "?" adds a server marker with no name, so the two counts differ.
      if (in_meta_->getCount(&status) != positional.names.size()) {
        throw std::invalid_argument("statement mixes \"?\" markers with named parameters");
      }
      unsigned count = out_meta_->getCount(&status);
      // A statement with no output columns keeps no output metadata, and execute then gets a null
      // output buffer.
      if (count == 0) {
        out_meta_->release();
        out_meta_ = nullptr;
      } else {
        layout_->length = out_meta_->getMessageLength(&status);
      }
      for (unsigned i = 0; i < count; ++i) {
        FieldDesc field;
        field.name = out_meta_->getField(&status, i);
        field.alias = out_meta_->getAlias(&status, i);
        field.relation = out_meta_->getRelation(&status, i);
        // & ~1u clears the nullable bit of the type code.
        field.type = ToFieldType(out_meta_->getType(&status, i) & ~1u);
        field.sub_type = out_meta_->getSubType(&status, i);
        field.length = out_meta_->getLength(&status, i);
        field.scale = out_meta_->getScale(&status, i);
        field.charset = out_meta_->getCharSet(&status, i);
        field.nullable = out_meta_->isNullable(&status, i);
        field.char_length = field.length;
        if (field.type == FieldType::kText || field.type == FieldType::kVarText) {
          field.char_length = field.length / BytesPerChar(field.charset);
        }
        layout_->fields.push_back(std::move(field));
        // RowView reads each column's data and null flag at these offsets into a fetched row.
        layout_->offsets.push_back(out_meta_->getOffset(&status, i));
        layout_->null_offsets.push_back(out_meta_->getNullOffset(&status, i));
      }
    });
  } catch (...) {
    if (out_meta_) out_meta_->release();
    if (in_meta_) in_meta_->release();
    statement_->release();
    throw;
  }
  names_ = std::move(positional.names);
  // value_of_marker_[m] is the slot of marker m's name in distinct_names_. For markers A, B, A the
  // names are [A, B] and the slots [0, 1, 0]. For a new name, it - begin equals the current size,
  // which becomes its slot once the name is pushed.
  for (size_t m = 0; m < names_.size(); ++m) {
    const std::string& name = names_[m];
    auto it = std::find(distinct_names_.begin(), distinct_names_.end(), name);
    value_of_marker_.push_back(static_cast<size_t>(it - distinct_names_.begin()));
    if (it != distinct_names_.end()) continue;
    distinct_names_.push_back(name);
    FieldDesc param;
    param.name = param.alias = name;
    // A repeated name takes its description from its first marker.
    unsigned index = static_cast<unsigned>(m);
    Call([&] {
      param.type = ToFieldType(in_meta_->getType(&status, index) & ~1u);
      param.sub_type = in_meta_->getSubType(&status, index);
      param.length = param.char_length = in_meta_->getLength(&status, index);
      param.scale = in_meta_->getScale(&status, index);
      param.charset = in_meta_->getCharSet(&status, index);
    });
    if (param.type == FieldType::kText || param.type == FieldType::kVarText)
      param.char_length = param.length / BytesPerChar(param.charset);
    param_fields_.push_back(std::move(param));
  }
  // One value slot per distinct name: SetParam writes the slots, and FillInput reads each marker's
  // slot.
  values_.resize(distinct_names_.size());
}

// free needs a live attachment. If it throws, release only drops the local reference.
Statement::~Statement() {
  if (sent_meta_) sent_meta_->release();
  if (out_meta_) out_meta_->release();
  if (in_meta_) in_meta_->release();
  Status status;
  try {
    statement_->free(&status);
  } catch (const Firebird::FbException&) {
    statement_->release();  // the attachment is gone
  }
}

// Stores the value under the upper-cased name. The error message quotes the name as given.
void Statement::SetParam(std::string_view name, ParamValue value) {
  std::string key = Upper(name);
  auto it = std::find(distinct_names_.begin(), distinct_names_.end(), key);
  if (it == distinct_names_.end()) {
    throw std::out_of_range("statement has no parameter \"" + std::string(name) + "\"");
  }
  values_[static_cast<size_t>(it - distinct_names_.begin())] = std::move(value);
}

void Statement::ClearParams() {
  for (ParamValue& value : values_) value = std::monostate{};
}

// Chooses a form per marker from the value's type and the server's target type. The sent metadata
// and in_buffer_ are rebuilt only when a form changes or a text outgrows its sent length. Then
// null flags and values are written into in_buffer_ at the sent metadata's offsets.
void Statement::FillInput(Transaction& transaction) {
  Status status;
  const size_t count = names_.size();
  std::vector<Form> forms(count);
  std::vector<unsigned> lengths(count, 0);
  // The first call always builds, because there is no sent metadata yet.
  bool rebuild = sent_meta_ == nullptr;
  if (sent_forms_.size() != count) {
    sent_forms_.assign(count, Form::kNative);
    sent_text_lengths_.assign(count, 0);
  }
  CallOn(
      transaction.GetConnection(),
      [&] {
        for (size_t m = 0; m < count; ++m) {
          const ParamValue& value = values_[value_of_marker_[m]];
          unsigned index = static_cast<unsigned>(m);
          unsigned target = in_meta_->getType(&status, index) & ~1u;
          Form form = Form::kNative;
          // A number or bool is sent as INT64, unless the target column is BOOLEAN.
          if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<bool>(value)) {
            form = target == SQL_BOOLEAN ? Form::kBoolean : Form::kInt64;
          } else if (std::holds_alternative<double>(value)) {
            form = Form::kDouble;
          } else if (const auto* text = std::get_if<std::string>(&value)) {
            // Text for a BLOB target is written as a new blob whose id is sent. Any other text is
            // sent as VARYING.
            form = target == SQL_BLOB ? Form::kBlobText : Form::kText;
            // A longer text would travel with its length cut to 16 bits.
            if (form == Form::kText && text->size() > kMaxTextParamBytes) {
              throw Error("parameter " + names_[m] + ": text of " + std::to_string(text->size()) +
                              " bytes is longer than a text parameter can be (" +
                              std::to_string(kMaxTextParamBytes) + " bytes)",
                          "22001", 0, true);
            }
            // At least 1 byte, so an empty string still gets a valid VARYING length.
            lengths[m] = std::max<unsigned>(static_cast<unsigned>(text->size()), 1);
          }
          forms[m] = form;
          // A shorter text reuses the buffer. If 10 bytes were sent before, a 4-byte text needs no
          // rebuild, but a 12-byte text does.
          if (form != sent_forms_[m] || lengths[m] > sent_text_lengths_[m]) rebuild = true;
        }
        if (rebuild) {
          // The builder starts from the server's input metadata, so kNative and kBlobText markers
          // keep the server's type.
          internal::Ref<Firebird::IMetadataBuilder> builder(in_meta_->getBuilder(&status));
          for (size_t m = 0; m < count; ++m) {
            unsigned index = static_cast<unsigned>(m);
            unsigned target = in_meta_->getType(&status, index) & ~1u;
            switch (forms[m]) {
              case Form::kNative:
              case Form::kBlobText:
                break;
              case Form::kInt64:
                builder->setType(&status, index, SQL_INT64);
                builder->setScale(&status, index, 0);
                builder->setLength(&status, index, sizeof(std::int64_t));
                break;
              case Form::kDouble:
                builder->setType(&status, index, SQL_DOUBLE);
                builder->setScale(&status, index, 0);
                builder->setLength(&status, index, sizeof(double));
                break;
              case Form::kBoolean:
                builder->setType(&status, index, SQL_BOOLEAN);
                builder->setLength(&status, index, 1);
                break;
              case Form::kText: {
                // The sent length never shrinks, so alternating long and short texts do not
                // rebuild on every call.
                unsigned length = std::max(lengths[m], sent_text_lengths_[m]);
                lengths[m] = length;
                bool text_target = target == SQL_TEXT || target == SQL_VARYING;
                unsigned charset =
                    text_target ? in_meta_->getCharSet(&status, index) : kCharsetUtf8;
                builder->setType(&status, index, SQL_VARYING);
                builder->setSubType(&status, index, 0);
                builder->setScale(&status, index, 0);
                builder->setCharSet(&status, index, charset);
                builder->setLength(&status, index, length);
                break;
              }
            }
          }
          if (sent_meta_) sent_meta_->release();
          sent_meta_ = nullptr;
          sent_meta_ = builder->getMetadata(&status);
          sent_forms_ = forms;
          for (size_t m = 0; m < count; ++m) {
            sent_text_lengths_[m] = std::max(sent_text_lengths_[m], lengths[m]);
          }
          // The buffer is resized and zero-filled to the new message length.
          in_buffer_.assign(sent_meta_->getMessageLength(&status), 0);
        }
        for (size_t m = 0; m < count; ++m) {
          unsigned index = static_cast<unsigned>(m);
          // Offsets come from the sent metadata, not in_meta_, because the changed types move the
          // fields.
          unsigned char* data = in_buffer_.data() + sent_meta_->getOffset(&status, index);
          unsigned char* null_flag = in_buffer_.data() + sent_meta_->getNullOffset(&status, index);
          const ParamValue& value = values_[value_of_marker_[m]];
          bool is_null = std::holds_alternative<std::monostate>(value);
          // The null flag is -1 for null and 0 for a value. Null markers get no data.
          Store<short>(null_flag, is_null ? -1 : 0);
          if (is_null) continue;
          switch (forms[m]) {
            case Form::kNative:
              break;
            case Form::kInt64: {
              const bool* flag = std::get_if<bool>(&value);
              // A bool sent to a non-BOOLEAN target is stored as 1 or 0.
              Store<std::int64_t>(data, flag ? (*flag ? 1 : 0) : std::get<std::int64_t>(value));
              break;
            }
            case Form::kDouble:
              Store<double>(data, std::get<double>(value));
              break;
            case Form::kBoolean: {
              const bool* flag = std::get_if<bool>(&value);
              *data = (flag ? *flag : std::get<std::int64_t>(value) != 0) ? 1 : 0;
              break;
            }
            case Form::kText: {
              const std::string& text = std::get<std::string>(value);
              // VARYING data is a 2-byte length followed by the bytes. The size check above keeps
              // the length within 16 bits.
              Store<std::uint16_t>(data, static_cast<std::uint16_t>(text.size()));
              std::memcpy(data + 2, text.data(), text.size());
              break;
            }
            case Form::kBlobText: {
              const std::string& text = std::get<std::string>(value);
              ISC_QUAD id{};
              internal::Ref<Firebird::IBlob> blob(
                  transaction.GetConnection().Attachment()->createBlob(
                      &status, transaction.Handle(), &id, 0, nullptr));
              // The text is written in 32768-byte segments: 70000 bytes become 32768, 32768 and
              // 4464.
              for (size_t at = 0; at < text.size(); at += 32768) {
                size_t part = std::min<size_t>(32768, text.size() - at);
                blob->putSegment(&status, static_cast<unsigned>(part), text.data() + at);
              }
              blob->close(&status);
              blob.release_ownership();  // close released it
              Store<ISC_QUAD>(data, id);
              break;
            }
          }
        }
      },
      "cannot set parameters");
}

// The output buffer only receives what execute writes and is then dropped. The result is the
// server's count of affected records.
std::uint64_t Statement::Execute(Transaction& transaction) {
  if (has_cursor_) throw std::logic_error("Execute() on a statement that returns rows");
  FillInput(transaction);
  std::vector<unsigned char> out(layout_->length);
  Status status;
  return CallOn(transaction.GetConnection(), [&] {
    statement_->execute(&status, transaction.Handle(), sent_meta_, in_buffer_.data(), out_meta_,
                        out_meta_ ? out.data() : nullptr);
    return statement_->getAffectedRecords(&status);
  });
}

// Same as Execute, but without asking for the affected count.
void Statement::Run(Transaction& transaction) {
  if (has_cursor_) throw std::logic_error("Run() on a statement that returns rows");
  FillInput(transaction);
  std::vector<unsigned char> out(layout_->length);
  Status status;
  CallOn(transaction.GetConnection(), [&] {
    statement_->execute(&status, transaction.Handle(), sent_meta_, in_buffer_.data(), out_meta_,
                        out_meta_ ? out.data() : nullptr);
  });
}

// The Cursor keeps pointers to this statement and the transaction, so both must outlive it.
Cursor Statement::Open(Transaction& transaction) {
  if (!has_cursor_) throw std::logic_error("Open() on a statement that returns no rows");
  FillInput(transaction);
  Status status;
  Firebird::IResultSet* result_set = CallOn(transaction.GetConnection(), [&] {
    return statement_->openCursor(&status, transaction.Handle(), sent_meta_, in_buffer_.data(),
                                  out_meta_, 0);
  });
  return Cursor(*this, transaction, result_set);
}

// ---- Cursor ----

Cursor::Cursor(Statement& statement, Transaction& transaction, Firebird::IResultSet* result_set)
    : statement_(&statement),
      transaction_(&transaction),
      result_set_(result_set),
      status_(internal::Master()->getStatus()),
      row_(statement.layout_->length) {}

// The moved-from cursor has no result set and no status, so its destructor neither closes nor
// disposes.
Cursor::Cursor(Cursor&& other) noexcept
    : statement_(other.statement_),
      transaction_(other.transaction_),
      result_set_(other.result_set_),
      status_(other.status_),
      row_(std::move(other.row_)) {
  other.result_set_ = nullptr;
  other.status_ = nullptr;
}

// If close fails, release frees the interface instead.
Cursor::~Cursor() {
  if (result_set_) {
    Status status;
    try {
      result_set_->close(&status);
    } catch (const Firebird::FbException&) {
      result_set_->release();
    }
  }
  if (status_) status_->dispose();
}

// result_set_ is cleared before closing, so later Next and FetchBatch calls return at once and the
// destructor never closes twice, even when close throws.
void Cursor::CloseResultSet(Firebird::IStatus* status) {
  Firebird::IResultSet* done = result_set_;
  result_set_ = nullptr;
  Firebird::ThrowStatusWrapper wrapper(status);
  try {
    done->close(&wrapper);
  } catch (const Firebird::FbException&) {
    done->release();
  }
}

// Any fetch result other than RESULT_OK closes the set, so after the last row Next keeps returning
// false.
bool Cursor::Next() {
  if (!result_set_) return false;
  Firebird::ThrowStatusWrapper status(status_);
  int result = CallOn(transaction_->GetConnection(),
                      [&] { return result_set_->fetchNext(&status, row_.data()); });
  if (result == Firebird::IStatus::RESULT_OK) return true;
  CloseResultSet(status_);
  return false;
}

// Refills the batch until it has max_rows rows or its bytes reach max_bytes. The byte check comes
// before each fetch, so a batch can pass max_bytes by one row and its blobs. Returns the row
// count, which is 0 at the end.
size_t Cursor::FetchBatch(RowBatch& batch, size_t max_rows, size_t max_bytes) {
  const RowLayout& layout = *statement_->layout_;
  if (batch.layout_.get() != &layout) batch.layout_ = statement_->layout_;
  batch.rows_.clear();
  batch.blobs_.clear();
  batch.count_ = 0;
  if (!result_set_ || max_rows == 0) return 0;
  std::vector<size_t> blob_columns;
  for (size_t i = 0; i < layout.fields.size(); ++i)
    if (layout.fields[i].type == FieldType::kBlob) blob_columns.push_back(i);
  const size_t length = layout.length;
  // The reserve guesses the rows from the byte bound. With length 100, max_bytes 1000 and max_rows
  // 50, it reserves min(50, 11) * 100 = 1100 bytes.
  batch.rows_.reserve(std::min(max_rows, max_bytes / std::max<size_t>(length, 1) + 1) * length);
  Firebird::ThrowStatusWrapper status(status_);
  // One bound for the whole batch, its blob reads included: a guard per row would cost more.
  CallOn(transaction_->GetConnection(), [&] {
    while (batch.count_ < max_rows && batch.bytes() < max_bytes) {
      // Fetched straight into the batch: no copy of the row.
      batch.rows_.resize((batch.count_ + 1) * length);
      unsigned char* row = batch.rows_.data() + batch.count_ * length;
      if (result_set_->fetchNext(&status, row) != Firebird::IStatus::RESULT_OK) {
        batch.rows_.resize(batch.count_ * length);
        CloseResultSet(status_);
        break;
      }
      // A blob's id gives way to where its bytes lie in the batch.
      for (size_t i : blob_columns) {
        if (Load<short>(row + layout.null_offsets[i]) != 0) continue;
        size_t begin = batch.blobs_.size();
        ReadBlob(row + layout.offsets[i], batch.blobs_);
        Store<std::uint32_t>(row + layout.offsets[i], static_cast<std::uint32_t>(begin));
        Store<std::uint32_t>(row + layout.offsets[i] + 4,
                             static_cast<std::uint32_t>(batch.blobs_.size() - begin));
      }
      ++batch.count_;
    }
  });
  return batch.count_;
}

// Compares aliases without regard to case and returns the first match, or -1 when none matches.
int Cursor::FieldIndex(std::string_view alias) const {
  const auto& fields = Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].alias;
    if (name.size() == alias.size() &&
        std::equal(name.begin(), name.end(), alias.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        })) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Appends the whole blob to out. RESULT_SEGMENT means a partly read segment, so both it and
// RESULT_OK continue the loop, and any other result ends it.
void Cursor::ReadBlob(const unsigned char* id_bytes, std::string& out) const {
  ISC_QUAD id = Load<ISC_QUAD>(id_bytes);
  Status status;
  Connection& connection = transaction_->GetConnection();
  CallOn(
      connection,
      [&] {
        internal::Ref<Firebird::IBlob> blob(
            connection.Attachment()->openBlob(&status, transaction_->Handle(), &id, 0, nullptr));
        char buffer[32768];
        for (;;) {
          unsigned got = 0;
          int result = blob->getSegment(&status, sizeof buffer, buffer, &got);
          if (result != Firebird::IStatus::RESULT_OK &&
              result != Firebird::IStatus::RESULT_SEGMENT) {
            break;
          }
          out.append(buffer, got);
        }
        blob->close(&status);
        blob.release_ownership();
      },
      "cannot read blob");
}

std::string Cursor::Text(size_t i) const {
  // The cursor's own row still holds the blob id rather than batch offsets, so the blob is read
  // from the server here.
  if (Fields()[i].type != FieldType::kBlob || IsNull(i)) return Row().Text(i);
  std::string text;
  ReadBlob(row_.data() + statement_->layout_->offsets[i], text);
  return text;
}

// ---- RowView ----

bool RowView::IsNull(size_t i) const {
  // Any nonzero null flag means null.
  return Load<short>(row_ + layout_->null_offsets[i]) != 0;
}

// VARCHAR is a 2-byte length followed by the bytes. CHAR has a fixed length with space padding,
// which is trimmed except for OCTETS. An all-space CHAR gives an empty view.
std::string_view RowView::TextView(size_t i) const {
  const FieldDesc& field = Fields()[i];
  const unsigned char* data = Data(i);
  if (field.type == FieldType::kVarText) {
    return std::string_view(reinterpret_cast<const char*>(data + 2), Load<std::uint16_t>(data));
  }
  if (field.type == FieldType::kText) {
    std::string_view text(reinterpret_cast<const char*>(data), field.length);
    if (field.charset != kCharsetOctets) {
      size_t end = text.find_last_not_of(' ');
      text = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
    }
    return text;
  }
  throw std::logic_error("field " + field.alias + " is not text");
}

// Returns the raw stored integer and ignores the scale. Double and ScalarText apply it.
std::int64_t RowView::Int64(size_t i) const {
  const unsigned char* data = Data(i);
  switch (Fields()[i].type) {
    case FieldType::kSmallInt:
      return Load<std::int16_t>(data);
    case FieldType::kInteger:
      return Load<std::int32_t>(data);
    case FieldType::kBigInt:
      return Load<std::int64_t>(data);
    case FieldType::kBoolean:
      return *data ? 1 : 0;
    default:
      throw std::logic_error("field " + Fields()[i].alias + " is not an exact number");
  }
}

double RowView::Double(size_t i) const {
  const FieldDesc& field = Fields()[i];
  const unsigned char* data = Data(i);
  switch (field.type) {
    case FieldType::kFloat:
      return Load<float>(data);
    case FieldType::kDouble:
      return Load<double>(data);
    case FieldType::kSmallInt:
    case FieldType::kInteger:
    case FieldType::kBigInt:
    case FieldType::kBoolean:
      // The scale is applied here, so an INTEGER of 12345 with scale -2 gives 123.45.
      return static_cast<double>(Int64(i)) * std::pow(10.0, field.scale);
    default:
      throw std::logic_error("field " + field.alias + " is not a number");
  }
}

// A date leaves the time parts at zero, and a time leaves the date parts at zero.
Timestamp RowView::TimestampValue(size_t i) const {
  const FieldDesc& field = Fields()[i];
  const unsigned char* data = Data(i);
  Timestamp t;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, f = 0;
  switch (field.type) {
    case FieldType::kDate:
      Util()->decodeDate(Load<ISC_DATE>(data), &y, &mo, &d);
      break;
    case FieldType::kTime:
      Util()->decodeTime(Load<ISC_TIME>(data), &h, &mi, &s, &f);
      break;
    case FieldType::kTimestamp: {
      ISC_TIMESTAMP stamp = Load<ISC_TIMESTAMP>(data);
      Util()->decodeDate(stamp.timestamp_date, &y, &mo, &d);
      Util()->decodeTime(stamp.timestamp_time, &h, &mi, &s, &f);
      break;
    }
    default:
      throw std::logic_error("field " + field.alias + " is not a date or time");
  }
  t.year = static_cast<int>(y);
  t.month = static_cast<int>(mo);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(h);
  t.minute = static_cast<int>(mi);
  t.second = static_cast<int>(s);
  t.fraction = static_cast<int>(f);
  return t;
}

// Writes into the caller's buffer, which must hold kScalarTextBytes bytes. The view lasts only as
// long as that buffer. Scaled integers are exact, and floats use the shortest round-trip text from
// to_chars.
std::string_view RowView::ScalarText(size_t i, char* buffer) const {
  const FieldDesc& field = Fields()[i];
  char* end = buffer;
  switch (field.type) {
    case FieldType::kSmallInt:
    case FieldType::kInteger:
    case FieldType::kBigInt:
      end = PutScaled(buffer, Int64(i), field.scale);
      break;
    case FieldType::kFloat:
      end = std::to_chars(buffer, buffer + kScalarTextBytes, Load<float>(Data(i))).ptr;
      break;
    case FieldType::kDouble:
      end = std::to_chars(buffer, buffer + kScalarTextBytes, Load<double>(Data(i))).ptr;
      break;
    case FieldType::kDate:
      end = PutDate(buffer, TimestampValue(i));
      break;
    case FieldType::kTime:
      end = PutTime(buffer, TimestampValue(i));
      break;
    case FieldType::kTimestamp: {
      Timestamp t = TimestampValue(i);
      end = PutDate(buffer, t);
      *end++ = 'T';
      end = PutTime(end, t);
      break;
    }
    case FieldType::kBoolean:
      *end++ = Int64(i) ? '1' : '0';
      break;
    default:
      throw std::logic_error("field " + field.alias + " is not a number, date or time");
  }
  return std::string_view(buffer, static_cast<size_t>(end - buffer));
}

// Only views over a batch carry blobs_. There each blob field holds the offset and size written by
// FetchBatch.
std::string_view RowView::BlobBytes(size_t i) const {
  if (Fields()[i].type != FieldType::kBlob || !blobs_)
    throw std::logic_error("field " + Fields()[i].alias + " holds no blob bytes here");
  if (IsNull(i)) return {};
  std::uint32_t begin = Load<std::uint32_t>(Data(i));
  std::uint32_t size = Load<std::uint32_t>(Data(i) + 4);
  return std::string_view(*blobs_).substr(begin, size);
}

// A null field and an empty text both give an empty string.
std::string RowView::Text(size_t i) const {
  if (IsNull(i)) return std::string();
  switch (Fields()[i].type) {
    case FieldType::kText:
    case FieldType::kVarText:
      return std::string(TextView(i));
    case FieldType::kBlob:
      return std::string(BlobBytes(i));
    case FieldType::kNull:
      return std::string();
    default: {
      char buffer[kScalarTextBytes];
      return std::string(ScalarText(i, buffer));
    }
  }
}

// Reads one row of CURRENT_TIMESTAMP in the given transaction. The statement and cursor end when
// the function returns.
Timestamp ServerTime(Transaction& transaction) {
  Statement statement(transaction, "SELECT CURRENT_TIMESTAMP FROM RDB$DATABASE");
  Cursor cursor = statement.Open(transaction);
  if (!cursor.Next()) throw Error("server time query returned no row", "HY000", 0, true);
  return cursor.TimestampValue(0);
}

}  // namespace db
