// The session's connections and database methods; see session_connections.h.
#include "server/session_connections.h"

#include <cctype>
#include <utility>

namespace brevant {

namespace {

using Use = db::TransactionSlot::Use;

// File names are bytes; a name that is not UTF-8 must not spoil the JSON of the whole list.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80         ? 1
                    : (lead >> 5) == 6  ? 2
                    : (lead >> 4) == 14 ? 3
                    : (lead >> 3) == 30 ? 4
                                        : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    }
  }
  return out;
}

}  // namespace

TSessionConnections::TSessionConnections(TermLocation location)
    : location_(std::move(location)),
      tr_read_(dbcon_.AddTransaction("trRead", {"read", "nowait", "rec_version", "read_committed"},
                                     Use::kKeptRead)),
      tr_write_(
          dbcon_.AddTransaction("trWrite", {"write", "nowait", "concurrency"}, Use::kPerApply)),
      tr_read2_(dbcon2_.AddTransaction(
          "trRead2", {"write", "isc_tpb_nowait", "read_committed", "rec_version"}, Use::kKeptRead)),
      tr_write2_(
          dbcon2_.AddTransaction("trWrite2", {"write", "nowait", "concurrency"}, Use::kPerApply)) {
  dbcon_.SetSqlDialect(3);
  dbcon2_.SetSqlDialect(3);
  dbcon_.SetParams(ConnectionParams());
  dbcon2_.SetParams(ConnectionParams());
}

TSessionConnections::~TSessionConnections() { CloseAll(); }

std::vector<std::string> TSessionConnections::ConnectionParams() const {
  std::vector<std::string> params{"lc_ctype=UTF8", "user_name=sysdba"};
  params.push_back("password=" +
                   ReadSetting(location_, kPasswordSection, kPasswordKey, kDefaultPassword));
  params.push_back("sql_role_name=rolename");
  return params;
}

db::Connection& TSessionConnections::Connection(std::string_view name) {
  if (EqualsNoCase(name, dbcon_.Name())) return dbcon_;
  if (EqualsNoCase(name, dbcon2_.Name())) return dbcon2_;
  throw UnknownConnectionError("\"" + ShownName(name) +
                               "\" is not a connection; use DBCon or DBCon2");
}

db::TransactionSlot& TSessionConnections::ReadTransaction(db::Connection& connection) {
  return &connection == &dbcon2_ ? tr_read2_ : tr_read_;
}

db::TransactionSlot& TSessionConnections::UpdateTransaction(db::Connection& connection) {
  return &connection == &dbcon2_ ? tr_write2_ : tr_write_;
}

void TSessionConnections::SetDB(std::string_view ADBCon, std::string_view ADBName) {
  db::Connection& connection = Connection(ADBCon);
  std::string file_name = TermFileName(ADBName);
  connection.Close();
  connection.SetParams(ConnectionParams());
  connection.SetDatabaseName(TermDatabaseName(location_, file_name));
  connection.Open();
}

void TSessionConnections::SetDBClose(std::string_view ADBCon) { Connection(ADBCon).Close(); }

nlohmann::json TSessionConnections::GetDBList() const {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& name : ListTermNames(location_)) list.push_back(ValidUtf8(name));
  return list;
}

db::Timestamp TSessionConnections::GetServerTime() { return db::ServerTime(tr_read_.Start()); }

void TSessionConnections::CloseAll() noexcept {
  dbcon2_.Close();
  dbcon_.Close();
}

}  // namespace brevant
