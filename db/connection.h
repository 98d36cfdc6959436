// Connections and transactions on the Firebird client interface.
//
// A Connection is the session's handle on one database: a database name, its attach
// parameters as "name=value" lines, and the named transactions that belong to it. It opens on
// demand and, when closed, rolls back whatever its transactions left open.
// Every blocking call on it (attach, transaction start, commit and rollback, prepare, execute,
// fetch, blob reads, event registration, detach) is bounded by its call timeout; see
// SetCallTimeout. A connection that a call found unusable is lost; see Lost().
// A Transaction is a started Firebird transaction with a scope: it begins when made, Commit()
// is explicit, and the destructor rolls back and never throws.
// A TransactionSlot is one of a connection's named transactions (for example the kept read
// transaction, or the update transaction of one apply); it starts a Transaction on demand.
//
// Threads: a Connection, its slots and its transactions are used by one thread at a time.
// Only an EventListener (events.h) touches the attachment from a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Firebird {
class IAttachment;
class ITransaction;
}  // namespace Firebird

namespace db {

class Connection;
namespace internal {
class Watch;
}  // namespace internal

// The transaction parameter block for `words`, in order, each a Firebird item name with or
// without its "isc_tpb_" prefix ("read", "isc_tpb_nowait", "read_committed", ...).
// Throws std::invalid_argument for a word that names no item.
std::vector<unsigned char> BuildTpb(const std::vector<std::string>& words);

// The database parameter block for "name=value" lines ("lc_ctype=UTF8", "user_name=sysdba",
// "password=...", "sql_role_name=rolename", ...) and the SQL dialect.
// Throws std::invalid_argument for a line that names no supported item.
std::vector<unsigned char> BuildDpb(const std::vector<std::string>& lines, int sql_dialect);

class Transaction {
 public:
  // Starts a transaction on `connection`, which must be open. Throws db::Error.
  Transaction(Connection& connection, const std::vector<unsigned char>& tpb);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits. On failure throws db::Error and the transaction stays active (roll it back).
  void Commit();
  // Rolls back. Throws db::Error when the server refuses; the transaction is then dropped.
  void Rollback();
  bool Active() const { return handle_ != nullptr; }

  Connection& GetConnection() const { return connection_; }
  // REQUIRES: Active().
  Firebird::ITransaction* Handle() const { return handle_; }

 private:
  Connection& connection_;
  Firebird::ITransaction* handle_ = nullptr;
};

// One of a connection's named transactions with its parameter words.
class TransactionSlot {
 public:
  // kKeptRead: started by the first read and kept until the connection closes; reads never
  // end it. kPerApply: started for one apply and committed or rolled back when it ends.
  enum class Use { kKeptRead, kPerApply };

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Words() const { return words_; }
  Use GetUse() const { return use_; }
  Connection& GetConnection() const { return connection_; }

  bool Active() const { return current_.has_value(); }
  // Opens the connection when closed (or lost; see Connection::Open) and starts the transaction
  // when inactive; no effect otherwise. Returns the active transaction. Throws db::Error;
  // nothing stays started then.
  Transaction& Start();
  // REQUIRES: Active().
  Transaction& Current() { return *current_; }
  // Commits the active transaction; on failure it is rolled back and db::Error is thrown.
  void Commit();
  // Rolls back the active transaction; no effect when inactive. Never throws: a refused
  // rollback still leaves the slot inactive (the server drops the transaction with the
  // attachment).
  void Rollback() noexcept;

 private:
  friend class Connection;
  TransactionSlot(Connection& connection, std::string name, std::vector<std::string> words,
                  Use use);

  Connection& connection_;
  std::string name_;
  std::vector<std::string> words_;
  std::vector<unsigned char> tpb_;
  Use use_;
  std::optional<Transaction> current_;
};

// One apply in a kPerApply slot. Starts the slot when inactive and then owns it: Commit()
// commits, leaving the scope without Commit() rolls back. When the slot was already active
// (a batch that spans several applies), the scope leaves it to its owner.
class ApplyScope {
 public:
  explicit ApplyScope(TransactionSlot& slot);
  ~ApplyScope();
  ApplyScope(const ApplyScope&) = delete;
  ApplyScope& operator=(const ApplyScope&) = delete;

  Transaction& Get() { return slot_.Current(); }
  bool OwnsTransaction() const { return owns_; }
  // Commits when this scope started the transaction; no effect otherwise. Throws db::Error.
  void Commit();

 private:
  TransactionSlot& slot_;
  bool owns_;
  bool done_ = false;
};

class Connection {
 public:
  // `name` is the component name used in messages ("DBCon").
  explicit Connection(std::string name);
  // Closes as Close() does.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DatabaseName() const { return database_name_; }
  // Takes effect at the next Open().
  void SetDatabaseName(std::string database_name) { database_name_ = std::move(database_name); }
  // Rewrites the text of every error Open() throws, for example to keep the server's folders
  // out of what clients see; it receives the full text. None: the text stays as it is.
  void SetOpenErrorText(std::function<std::string(const std::string&)> rewrite) {
    open_error_text_ = std::move(rewrite);
  }
  // "name=value" lines; validated at once (throws std::invalid_argument).
  void SetParams(std::vector<std::string> lines);
  void SetSqlDialect(int dialect) { sql_dialect_ = dialect; }
  int SqlDialect() const { return sql_dialect_; }
  // How long one blocking call may take before it is cancelled (watchdog.h): its caller then
  // gets a db::Error saying so, with SQLSTATE kTimeoutSqlState; when the server did not even
  // answer the cancel, the connection is lost. An attach is given up after the same time.
  // Zero: no limit. Takes effect with the next call.
  void SetCallTimeout(std::chrono::seconds timeout) { call_timeout_ = timeout; }
  std::chrono::seconds CallTimeout() const { return call_timeout_; }
  static constexpr const char* kTimeoutSqlState = "HYT00";

  // Adds a named transaction; the connection owns it for its whole life.
  // Throws std::invalid_argument for an unknown word.
  TransactionSlot& AddTransaction(std::string name, std::vector<std::string> words,
                                  TransactionSlot::Use use);
  const std::vector<std::unique_ptr<TransactionSlot>>& Transactions() const {
    return transactions_;
  }

  bool Connected() const { return attachment_ != nullptr; }
  // True when a call failed with an error that leaves the connection unusable
  // (db::Error::ConnectionUsable() false: a network error, a restarted or shut down server, a
  // call cancelled by closing the connection). The connection stays open until it is closed
  // or opened again; its calls meanwhile fail at once.
  bool Lost() const { return lost_; }
  // Attaches under the current database name. No effect when open, except for a lost
  // connection: that one is closed (as Close() does) and attached again, unless one of its
  // kPerApply transactions is active (the apply holds it, and its end rolls it back; the next
  // Open then reconnects). Throws db::Error and stays closed when the name is empty or the
  // attach fails.
  void Open();
  // When open: rolls back every active transaction in the order they were added, tells the
  // close listeners, and detaches. No effect when closed. Never throws; each call in it is
  // bounded like any other, so a server that stopped answering holds it up for about one call
  // timeout and kCancelGrace at most.
  void Close() noexcept;
  // Opens on demand; a lost connection's attachment comes back as it is. Throws db::Error.
  Firebird::IAttachment* Attachment();

  // Called after every successful Open() and before every Close() of an open connection, in
  // the order added. An exception from an open listener is passed on after the connection is
  // closed again; close listeners must not throw.
  using Listener = std::function<void(Connection&)>;
  void OnOpened(Listener listener) { opened_.push_back(std::move(listener)); }
  void OnClosing(Listener listener) { closing_.push_back(std::move(listener)); }

 private:
  friend class internal::Watch;
  void Attach();  // Open() without rewriting its errors
  // Whether an apply holds one of its transactions.
  bool ApplyInProgress() const;

  std::string name_;
  std::string database_name_;
  std::vector<std::string> params_;
  std::vector<unsigned char> dpb_;
  int sql_dialect_ = 3;
  std::vector<std::unique_ptr<TransactionSlot>> transactions_;
  std::vector<Listener> opened_;
  std::vector<Listener> closing_;
  std::function<std::string(const std::string&)> open_error_text_;
  Firebird::IAttachment* attachment_ = nullptr;
  std::chrono::seconds call_timeout_{0};
  bool lost_ = false;
};

// Creates a new, empty database file (or a file on a server for "host:path") with the
// parameters of `lines` (as Connection::SetParams, plus "set_db_charset=UTF8",
// "page_size=8192") and detaches. Throws db::Error, e.g. when the file exists.
void CreateDatabase(const std::string& database_name, const std::vector<std::string>& lines,
                    int sql_dialect = 3);

}  // namespace db
