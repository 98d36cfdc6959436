// The session's connections and database methods; see session_connections.h.
#include "server/session_connections.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "db/error.h"
#include "remote/log.h"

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
  std::string database_name = TermDatabaseName(location_, file_name);
  // Clients learn the term and the file name, never the server's folders: the
  // full text goes to the log.
  auto refuse = [&](const std::string& full, const std::string& reason, const db::Error* cause) {
    remote::LogLine("SetDB " + std::string(connection.Name()) + ": " + full);
    throw db::Error("cannot open the term database of " + ShownName(ADBName) + " (" + file_name +
                        "): " + reason,
                    cause ? cause->SqlState() : "HY000", cause ? cause->GdsCode() : 0, false);
  };
  // A local file must lie in the data folder: a link leading elsewhere is not opened.
  std::filesystem::path local(database_name);
  if (local.is_absolute()) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::weakly_canonical(DataFolder(location_), ec);
    std::filesystem::path target = std::filesystem::weakly_canonical(local, ec);
    auto [f, t] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    if (ec || f != folder.end())
      refuse(database_name + " leads to " + target.string() + ", outside the data folder",
             "the file lies outside the data folder", nullptr);
  }
  connection.SetDatabaseName(database_name);
  try {
    connection.Open();
  } catch (const db::Error& e) {
    std::string reason = e.what();
    // The engine's text names the file by its full path.
    for (std::size_t at; (at = reason.find(database_name)) != std::string::npos;)
      reason.replace(at, database_name.size(), file_name);
    std::string folder = DataFolder(location_).string();
    for (std::size_t at; !folder.empty() && (at = reason.find(folder)) != std::string::npos;)
      reason.replace(at, folder.size(), "data");
    refuse(e.what(), reason, &e);
  }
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
