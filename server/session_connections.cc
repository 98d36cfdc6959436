// The session's connections and database methods; see session_connections.h.
#include "server/session_connections.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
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

// The call timeout the configuration file sets; a bad value counts as the default and is
// logged once.
std::chrono::seconds CallTimeoutSetting(const TermLocation& location) {
  std::string text = ReadSetting(location, kPasswordSection, kCallTimeoutKey, "");
  if (text.empty()) return std::chrono::seconds(kDefaultCallTimeoutSeconds);
  int seconds = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error == std::errc() && end == text.data() + text.size() && seconds >= 0)
    return std::chrono::seconds(seconds);
  static std::mutex mutex;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> lock(mutex);
  if (logged.insert(text).second) {
    remote::LogLine("[" + std::string(kPasswordSection) + "] " + kCallTimeoutKey + " \"" + text +
                    "\" is not a whole number of seconds; the default of " +
                    std::to_string(kDefaultCallTimeoutSeconds) + " s is used");
  }
  return std::chrono::seconds(kDefaultCallTimeoutSeconds);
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
  Configure(dbcon_);
  Configure(dbcon2_);
}

TSessionConnections::~TSessionConnections() { CloseAll(); }

void TSessionConnections::Configure(db::Connection& connection) const {
  std::vector<std::string> params{"lc_ctype=UTF8", "user_name=sysdba"};
  params.push_back("password=" +
                   ReadSetting(location_, kPasswordSection, kPasswordKey, kDefaultPassword));
  params.push_back("sql_role_name=rolename");
  connection.SetParams(std::move(params));
  connection.SetCallTimeout(CallTimeoutSetting(location_));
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
  Configure(connection);
  std::string database_name = TermDatabaseName(location_, file_name);
  // Clients learn the term and the file name, never the server's folders: the
  // full text goes to the log. This holds for the opens on demand that follow
  // as well.
  const std::string folder = DataFolder(location_).string();
  const std::string shown_connection(connection.Name());
  connection.SetOpenErrorText([database_name, file_name, folder,
                               shown_connection](const std::string& full) {
    remote::LogLine(shown_connection + ": " + full);
    std::string shown = full;
    // The engine's text names the file by its full path.
    for (std::size_t at; (at = shown.find(database_name)) != std::string::npos;)
      shown.replace(at, database_name.size(), file_name);
    for (std::size_t at; !folder.empty() && (at = shown.find(folder)) != std::string::npos;)
      shown.replace(at, folder.size(), "data");
    return shown;
  });
  auto refuse = [&](const std::string& full, const std::string& reason, const db::Error* cause) {
    if (!full.empty()) remote::LogLine("SetDB " + shown_connection + ": " + full);
    throw db::Error("cannot open the term database of " + ShownName(ADBName) + " (" + file_name +
                        "): " + reason,
                    cause ? cause->SqlState() : "HY000", cause ? cause->GdsCode() : 0, false);
  };
  // A local file must lie in the data folder: a link leading elsewhere is not opened.
  std::filesystem::path local(database_name);
  if (local.is_absolute()) {
    std::error_code ec;
    std::filesystem::path inside = std::filesystem::weakly_canonical(DataFolder(location_), ec);
    std::filesystem::path target = std::filesystem::weakly_canonical(local, ec);
    auto [f, t] = std::mismatch(inside.begin(), inside.end(), target.begin(), target.end());
    if (ec || f != inside.end()) {
      // Nor does a later request open the term chosen before.
      connection.SetDatabaseName("");
      refuse(database_name + " leads to " + target.string() + ", outside the data folder",
             "the file lies outside the data folder", nullptr);
    }
  }
  connection.SetDatabaseName(database_name);
  try {
    connection.Open();
  } catch (const db::Error& e) {
    refuse("", e.what(), &e);  // already rewritten, and logged in full
  }
}

void TSessionConnections::SetDBClose(std::string_view ADBCon) { Connection(ADBCon).Close(); }

nlohmann::json TSessionConnections::GetDBList() const {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& name : ListTermNames(location_)) list.push_back(ValidUtf8(name));
  return list;
}

db::Timestamp TSessionConnections::GetServerTime() {
  try {
    return db::ServerTime(tr_read_.Start());
  } catch (const db::Error& e) {
    // A read may be repeated; a server that did not answer would only be waited for again.
    if (e.ConnectionUsable() || !dbcon_.Lost() || e.SqlState() == db::Connection::kTimeoutSqlState)
      throw;
  }
  return db::ServerTime(tr_read_.Start());
}

void TSessionConnections::CloseAll() noexcept {
  dbcon2_.Close();
  dbcon_.Close();
}

}  // namespace brevant
