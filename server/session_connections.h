// A session's two term-database connections, DBCon and DBCon2, with their transactions, and
// the session's database methods: choose, close and list term databases, and the server time.
//
// Settings (both connections): "lc_ctype=UTF8", "user_name=sysdba", the password from the
// configuration file (section "DBCon", key "Password", default "lindqorth"; never shown),
// "sql_role_name=rolename", SQL dialect 3; both open and start on demand. Every database call
// and attach is bounded by the call timeout from the configuration file (section "DBCon", key
// "CallTimeout", whole seconds, default 60, 0 for no limit; a bad value counts as the default
// and is logged once). Both settings are read when the session starts and on every SetDB.
// A connection that a call found lost (db::Connection::Lost) is closed as SetDBClose does and
// opened again by the next request that needs it.
// Transactions, with their parameter words in order:
//   trRead   on DBCon:  "read", "nowait", "rec_version", "read_committed"   (kept)
//   trWrite  on DBCon:  "write", "nowait", "concurrency"                     (per apply)
//   trRead2  on DBCon2: "write", "isc_tpb_nowait", "read_committed", "rec_version" (kept)
//   trWrite2 on DBCon2: "write", "nowait", "concurrency"                     (per apply)
//
// Threads: one object per session, used by the session's thread only. Hooks registered on
// DBCon (the event alerter) run on that thread too.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/statement.h"
#include "server/UtFunction.h"

namespace brevant {

// A connection name that is neither "DBCon" nor "DBCon2" (any case).
class UnknownConnectionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr const char* kPasswordSection = "DBCon";
inline constexpr const char* kPasswordKey = "Password";
// Used when the configuration file does not set the password.
inline constexpr const char* kDefaultPassword = "lindqorth";
inline constexpr const char* kCallTimeoutKey = "CallTimeout";
inline constexpr int kDefaultCallTimeoutSeconds = 60;

class TSessionConnections {
 public:
  explicit TSessionConnections(TermLocation location = TermLocation::FromProcess());
  // CloseAll().
  ~TSessionConnections();
  TSessionConnections(const TSessionConnections&) = delete;
  TSessionConnections& operator=(const TSessionConnections&) = delete;

  // Connects `ADBCon` to the term database named `ADBName`: closes it as SetDBClose does,
  // builds the file and database names (RemoteServer and the password are read now), and
  // connects. Throws UnknownConnectionError or TermNameError before anything changes, and
  // db::Error when the connect fails; the connection then stays closed under the new name.
  void SetDB(std::string_view ADBCon, std::string_view ADBName);
  // When `ADBCon` is open: rolls back its active transactions (read, then update), tells its
  // close hooks, and closes it. A closed connection is left alone.
  // Throws UnknownConnectionError (nothing changes).
  void SetDBClose(std::string_view ADBCon);
  // The term names of the listed term databases, a JSON array of strings.
  nlohmann::json GetDBList() const;
  // The database server's current timestamp, read through DBCon in trRead (opened and started
  // on demand). A read that finds the connection lost at once (a restarted server) is tried
  // once more on a new connection; one that timed out is not. Throws db::Error, e.g. before
  // SetDB chose a term database for DBCon.
  db::Timestamp GetServerTime();
  // The end of the session: DBCon2 closed first, then DBCon, each as SetDBClose. Never throws.
  void CloseAll() noexcept;

  // The connection named `name` (any case). Throws UnknownConnectionError.
  db::Connection& Connection(std::string_view name);
  db::Connection& DBCon() { return dbcon_; }
  db::Connection& DBCon2() { return dbcon2_; }
  // The default read and update transactions of `connection` (trRead/trWrite for DBCon,
  // trRead2/trWrite2 for DBCon2). REQUIRES: `connection` is one of this object's.
  db::TransactionSlot& ReadTransaction(db::Connection& connection);
  db::TransactionSlot& UpdateTransaction(db::Connection& connection);
  db::TransactionSlot& trRead() { return tr_read_; }
  db::TransactionSlot& trWrite() { return tr_write_; }
  db::TransactionSlot& trRead2() { return tr_read2_; }
  db::TransactionSlot& trWrite2() { return tr_write2_; }

  const TermLocation& Location() const { return location_; }

 private:
  // Reads the password and the call timeout into `connection`.
  void Configure(db::Connection& connection) const;

  TermLocation location_;
  db::Connection dbcon_{"DBCon"};
  db::Connection dbcon2_{"DBCon2"};
  db::TransactionSlot& tr_read_;
  db::TransactionSlot& tr_write_;
  db::TransactionSlot& tr_read2_;
  db::TransactionSlot& tr_write2_;
};

}  // namespace brevant
