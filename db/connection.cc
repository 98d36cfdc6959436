// Connections, transactions and their parameter blocks; see connection.h.
#include "db/connection.h"

#include <ibase.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "db/fb_api.h"

namespace db {

using internal::Call;
using internal::CallOn;
using internal::Master;
using internal::Status;

namespace {

// Each byte goes through unsigned char before std::tolower, because a negative char value is
// outside what tolower accepts. The result is a lowercased copy, and the input is left as it is.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The prefix is stripped only when the word is strictly longer than it, so a bare "isc_tpb_" stays
// unchanged and then matches no item. The comparison is case-sensitive, which is why callers
// lowercase first.
std::string_view StripPrefix(std::string_view word, std::string_view prefix) {
  if (word.size() > prefix.size() && word.substr(0, prefix.size()) == prefix) {
    return word.substr(prefix.size());
  }
  return word;
}

// This maps a lowercased item name without its prefix to the tag byte that BuildTpb writes for it.
struct Item {
  const char* name;
  unsigned char tag;
};

// BuildTpb looks words up here. A word must equal a name exactly once it is lowercased and its
// "isc_tpb_" prefix is dropped.
constexpr Item kTpbItems[] = {
    {"consistency", isc_tpb_consistency},
    {"concurrency", isc_tpb_concurrency},
    {"wait", isc_tpb_wait},
    {"nowait", isc_tpb_nowait},
    {"read", isc_tpb_read},
    {"write", isc_tpb_write},
    {"read_committed", isc_tpb_read_committed},
    {"rec_version", isc_tpb_rec_version},
    {"no_rec_version", isc_tpb_no_rec_version},
    {"no_auto_undo", isc_tpb_no_auto_undo},
};

// The kind chooses the encoding. kString writes the tag, a one-byte length and the bytes, so at
// most 255 bytes. kInt writes the tag, a length of 4 and four bytes (see AppendInt).
enum class DpbKind { kString, kInt };
struct DpbItem {
  const char* name;
  unsigned char tag;
  DpbKind kind;
};

constexpr DpbItem kDpbItems[] = {
    {"user_name", isc_dpb_user_name, DpbKind::kString},
    {"password", isc_dpb_password, DpbKind::kString},
    {"lc_ctype", isc_dpb_lc_ctype, DpbKind::kString},
    {"sql_role_name", isc_dpb_sql_role_name, DpbKind::kString},
    {"set_db_charset", isc_dpb_set_db_charset, DpbKind::kString},
    {"page_size", isc_dpb_page_size, DpbKind::kInt},
    {"config", isc_dpb_config, DpbKind::kString},
};

// Matching ignores case and accepts the prefix. For example, "ISC_DPB_User_Name" becomes
// "user_name" and finds that item. An unknown name returns nullptr, and BuildDpb turns that into
// std::invalid_argument.
const DpbItem* FindDpbItem(std::string_view name) {
  std::string key = Lower(StripPrefix(Lower(name), "isc_dpb_"));
  for (const DpbItem& item : kDpbItems) {
    if (key == item.name) return &item;
  }
  return nullptr;
}

// The value is written least significant byte first. For example, page_size 8192 (0x2000) becomes
// tag, 4, 0x00, 0x20, 0x00, 0x00.
void AppendInt(std::vector<unsigned char>& dpb, unsigned char tag, std::uint32_t value) {
  dpb.push_back(tag);
  dpb.push_back(4);
  for (int i = 0; i < 4; ++i) dpb.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// An attach that is given up after `timeout`. It runs on a thread of its own, because nothing
// in the client interface bounds a whole attach: the connect timeout covers only a remote
// server's first answer, and an embedded attach waits as long as another process holds a lock
// it needs. A thread given up on detaches whatever it gets in the end.
// Attaches on this thread. Throws Error.
Firebird::IAttachment* AttachNow(const std::string& database_name,
                                 const std::vector<unsigned char>& dpb,
                                 const std::string& context) {
  // The status object is local, so each attach, including one run on AttachWithin's thread, has
  // error state of its own.
  internal::Ref<Firebird::IProvider> provider(Master()->getDispatcher());
  Status status;
  return Call(
      [&] {
        return provider->attachDatabase(&status, database_name.c_str(),
                                        static_cast<unsigned>(dpb.size()), dpb.data());
      },
      context.c_str());
}

// The caller and the attach thread share Pending through a shared_ptr, so whichever of them
// finishes last frees it. The thread captures the name, block and context by value, because a
// given-up attach may return after the caller's copies are gone.
Firebird::IAttachment* AttachWithin(const std::string& database_name,
                                    const std::vector<unsigned char>& dpb,
                                    std::chrono::seconds timeout, const std::string& context) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    // finished is written only by the thread and given_up only by the caller, both under the
    // mutex. Each side checks the other's flag before setting its own, so at most one of them is
    // ever set. That decides whether the caller or the thread disposes of the attachment.
    bool finished = false;                        // GUARDED_BY(mutex)
    bool given_up = false;                        // GUARDED_BY(mutex)
    Firebird::IAttachment* attachment = nullptr;  // GUARDED_BY(mutex)
    std::optional<Error> error;                   // GUARDED_BY(mutex)
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, database_name, dpb, context] {
    Firebird::IAttachment* attachment = nullptr;
    std::optional<Error> error;
    try {
      attachment = AttachNow(database_name, dpb, context);
    } catch (const Error& e) {
      error = e;
    } catch (const std::exception& e) {
      // Any other exception still reaches the caller as a db::Error: SQLSTATE 08001, no gds code,
      // connection not usable.
      error = Error(context + ": " + e.what(), "08001", 0, false);
    }
    // The lock is taken only after the attach has returned, so the attach runs unlocked and the
    // caller can time out in the meantime.
    std::unique_lock<std::mutex> lock(pending->mutex);
    // Nobody will read the result any more, so the thread detaches what it got. If the detach
    // throws, release() drops the local reference instead.
    if (pending->given_up) {
      lock.unlock();
      if (attachment) {
        Status status;
        try {
          attachment->detach(&status);
        } catch (const Firebird::FbException&) {
          attachment->release();
        }
      }
      return;
    }
    pending->attachment = attachment;
    pending->error = std::move(error);
    pending->finished = true;
    pending->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The predicate covers both spurious wakeups and a thread that finished before the wait began.
  // wait_for returns false only when the timeout passed with finished still false. given_up is set
  // under the same lock, so the thread is sure to see it.
  if (!pending->done.wait_for(lock, timeout, [&] { return pending->finished; })) {
    pending->given_up = true;
    throw Error(context + ": the database server did not answer within " +
                    std::to_string(timeout.count()) + " s",
                Connection::kTimeoutSqlState, 0, false);
  }
  // A failed attach leaves attachment null, so the error is rethrown as a copy and nothing is
  // returned.
  if (pending->error) throw *pending->error;
  return pending->attachment;
}

}  // namespace

namespace internal {

// For example, context "rollback failed" with a 30 s timeout gives "rollback failed: the database
// server did not answer within 30 s; the operation was cancelled". An empty context, as Commit
// passes, gives no leading colon.
Error TimeoutError(std::chrono::seconds timeout, const std::string& context, long gds_code,
                   bool connection_usable) {
  std::string message = context;
  if (!message.empty()) message += ": ";
  message += "the database server did not answer within " + std::to_string(timeout.count()) +
             " s; the operation was cancelled";
  return Error(message, Connection::kTimeoutSqlState, gds_code, connection_usable);
}

namespace {
// This is the head of this thread's chain of live Watch objects, linked through enclosing_. Each
// destructor restores its enclosing watch, so watches must end in the reverse of their
// construction order, as scoped objects do.
thread_local Watch* innermost_watch = nullptr;
}  // namespace

// The constructor walks the enclosing watches for one on the same connection and shares its
// bound_, skipping watches on other connections. Only a watch whose bound_ is itself starts a
// CallGuard. Nested calls on one connection therefore share one guard and one time limit.
Watch::Watch(Connection& connection) : connection_(connection), enclosing_(innermost_watch) {
  for (const Watch* w = enclosing_; w; w = w->enclosing_) {
    if (&w->connection_ == &connection_) {
      bound_ = w->bound_;
      break;
    }
  }
  if (bound_ == this) {
    guard_.emplace(connection_.attachment_, connection_.call_timeout_);
  }
  innermost_watch = this;
}

Watch::~Watch() { innermost_watch = enclosing_; }

CallGuard::Stage Watch::Finish() {
  // An enclosing call's guard is still running: it tells how far the attachment was cancelled.
  return guard_ ? guard_->Finish() : bound_->guard_->Current();
}

// This is for a call that returned normally. If the guard aborted the attachment meanwhile, the
// result cannot stand: the connection is marked lost and a timeout error carrying isc_cancelled is
// thrown as not usable.
void Watch::Done(const char* context) {
  if (Finish() != CallGuard::Stage::kAborted) return;
  connection_.lost_ = true;
  throw TimeoutError(connection_.call_timeout_, context, isc_cancelled, false);
}

// This is like Done, but the call's effect is kept: an abort only marks the connection lost, as
// Commit needs after a commit that went through.
void Watch::Settle() {
  if (Finish() == CallGuard::Stage::kAborted) connection_.lost_ = true;
}

// Any stage other than kInTime means the failure came with or after a cancel. It is then reported
// as a timeout that keeps the server's gds code, usable only for kRaised when the server's error
// said so. Any unusable error marks the connection lost. The error is returned, not thrown, so
// callers write "throw watch.Failed(...)".
Error Watch::Failed(const Firebird::FbException& e, const char* context) {
  CallGuard::Stage stage = Finish();
  Error error = ToError(e, context);
  if (stage != CallGuard::Stage::kInTime) {
    bool usable = stage == CallGuard::Stage::kRaised && error.ConnectionUsable();
    error = TimeoutError(connection_.call_timeout_, context, error.GdsCode(), usable);
  }
  if (!error.ConnectionUsable()) connection_.lost_ = true;
  return error;
}

}  // namespace internal

// The block is the version byte followed by one tag per word, in the words' order. For example,
// {"read", "NOWAIT"} gives version3, isc_tpb_read, isc_tpb_nowait. Repeated words are written
// again.
std::vector<unsigned char> BuildTpb(const std::vector<std::string>& words) {
  std::vector<unsigned char> tpb{isc_tpb_version3};
  for (const std::string& word : words) {
    std::string key = Lower(word);
    key = std::string(StripPrefix(key, "isc_tpb_"));
    const Item* found = nullptr;
    for (const Item& item : kTpbItems) {
      if (key == item.name) found = &item;
    }
    // The message quotes the word as given, not its lowercased form.
    if (!found) throw std::invalid_argument("unknown transaction parameter \"" + word + "\"");
    tpb.push_back(found->tag);
  }
  return tpb;
}

// The dialect is always appended last as a four-byte item, so every block carries one even for
// empty lines. The Connection constructor builds its first block from no lines and dialect 3.
std::vector<unsigned char> BuildDpb(const std::vector<std::string>& lines, int sql_dialect) {
  std::vector<unsigned char> dpb{isc_dpb_version1};
  auto add = [&dpb](unsigned char tag, const std::string& value) {
    // The length is stored in one byte, so 255 is the largest value that fits.
    if (value.size() > 255) throw std::invalid_argument("connection parameter too long");
    dpb.push_back(tag);
    dpb.push_back(static_cast<unsigned char>(value.size()));
    dpb.insert(dpb.end(), value.begin(), value.end());
  };
  for (const std::string& line : lines) {
    // A line without '=' takes the whole line as the name and an empty value. A string item then
    // gets a zero-length value, while an int item makes std::stoul throw std::invalid_argument.
    size_t eq = line.find('=');
    std::string name = line.substr(0, eq);
    const DpbItem* item = FindDpbItem(name);
    // The value is never part of a message: it may be a password.
    if (!item) throw std::invalid_argument("unknown connection parameter \"" + name + "\"");
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (item->kind == DpbKind::kString) {
      add(item->tag, value);
    } else {
      AppendInt(dpb, item->tag, static_cast<std::uint32_t>(std::stoul(value)));
    }
  }
  AppendInt(dpb, isc_dpb_sql_dialect, static_cast<std::uint32_t>(sql_dialect));
  return dpb;
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, const std::vector<unsigned char>& tpb)
    : connection_(connection) {
  // Attachment() opens a closed connection, and a lost one comes back as it is.
  Firebird::IAttachment* attachment = connection.Attachment();
  Status status;
  handle_ = CallOn(
      connection,
      [&] {
        return attachment->startTransaction(&status, static_cast<unsigned>(tpb.size()),
                                            tpb.data());
      },
      "cannot start transaction");
}

// The destructor rolls back only an active transaction and swallows any error, so it never throws.
Transaction::~Transaction() {
  if (!handle_) return;
  try {
    Rollback();
  } catch (...) {
    // A lost connection takes the transaction with it.
  }
}

void Transaction::Commit() {
  // This error uses SQLSTATE 25000 and marks the connection usable: committing an inactive
  // transaction is the caller's mistake, not a failure of the connection.
  if (!handle_) throw Error("transaction is not active", "25000", 0, true);
  // The watch is set up before the commit, so the commit itself is timed and can be cancelled.
  internal::Watch watch(connection_);
  Status status;
  try {
    handle_->commit(&status);
  } catch (const Firebird::FbException& e) {
    // handle_ is left set, so the transaction stays active and the caller (or
    // TransactionSlot::Commit) rolls it back.
    throw watch.Failed(e, "");
  }
  handle_ = nullptr;  // commit releases the interface
  // Committed is committed, even when the connection went down right after.
  watch.Settle();
}

// The handle is copied first so that handle_ is null on every path, including a throw. A refused
// rollback releases the interface locally, and the destructor then has nothing left to retry.
void Transaction::Rollback() {
  if (!handle_) return;
  Firebird::ITransaction* handle = handle_;
  internal::Watch watch(connection_);
  Status status;
  try {
    handle->rollback(&status);
    handle_ = nullptr;
  } catch (const Firebird::FbException& e) {
    handle->release();
    handle_ = nullptr;
    throw watch.Failed(e, "rollback failed");
  }
  watch.Settle();
}

// ---- TransactionSlot ----

TransactionSlot::TransactionSlot(Connection& connection, std::string name,
                                 std::vector<std::string> words, Use use)
    : connection_(connection),
      name_(std::move(name)),
      words_(std::move(words)),
      tpb_(BuildTpb(words_)),
      use_(use) {}

// Open() has no effect on a connection that is open and not lost. If the Transaction constructor
// throws, current_ stays empty, so nothing stays started.
Transaction& TransactionSlot::Start() {
  connection_.Open();
  if (!current_) current_.emplace(connection_, tpb_);
  return *current_;
}

// On failure, reset() runs the Transaction destructor, which rolls back and swallows its own
// error, and then the commit's error is rethrown. On success handle_ is already null, so the reset
// has nothing to roll back.
void TransactionSlot::Commit() {
  if (!current_) return;
  try {
    current_->Commit();
  } catch (...) {
    current_.reset();  // rolls back
    throw;
  }
  current_.reset();
}

// reset() destroys the Transaction, and its destructor's rollback never throws, so this can be
// noexcept.
void TransactionSlot::Rollback() noexcept { current_.reset(); }

// ---- ApplyScope ----

ApplyScope::ApplyScope(TransactionSlot& slot) : slot_(slot), owns_(!slot.Active()) {
  // owns_ was fixed from Active() before this Start, so only the scope that actually started the
  // slot owns it. If Start throws, the scope never exists and its destructor does not run.
  slot_.Start();
}

// A scope that owns the slot and did not commit rolls it back. A joined scope leaves the slot to
// its owner.
ApplyScope::~ApplyScope() {
  if (owns_ && !done_) slot_.Rollback();
}

void ApplyScope::Commit() {
  if (!owns_ || done_) return;
  // done_ is set before committing: a failed commit has already rolled the slot back, so the
  // destructor must not act on it again.
  done_ = true;
  slot_.Commit();
}

// ---- Connection ----

Connection::Connection(std::string name) : name_(std::move(name)), dpb_(BuildDpb({}, 3)) {}

// Close() runs in the destructor body, while transactions_ still exists, so the slots roll back
// before they are destroyed.
Connection::~Connection() { Close(); }

// BuildDpb runs before params_ is assigned, so a rejected line leaves the previous lines in place.
void Connection::SetParams(std::vector<std::string> lines) {
  dpb_ = BuildDpb(lines, sql_dialect_);
  params_ = std::move(lines);
}

// The slots are held through unique_ptr, so the returned reference stays valid when the vector
// grows. If the constructor's BuildTpb throws, nothing is added.
TransactionSlot& Connection::AddTransaction(std::string name, std::vector<std::string> words,
                                            TransactionSlot::Use use) {
  transactions_.push_back(std::unique_ptr<TransactionSlot>(
      new TransactionSlot(*this, std::move(name), std::move(words), use)));
  return *transactions_.back();
}

// Only kPerApply slots count; an active kKeptRead slot never holds off a reconnect.
bool Connection::ApplyInProgress() const {
  for (const auto& slot : transactions_) {
    if (slot->GetUse() == TransactionSlot::Use::kPerApply && slot->Active()) return true;
  }
  return false;
}

// Without a rewrite, errors pass through unchanged. With one, only the text changes; the SQLSTATE,
// gds code and usable flag are kept.
void Connection::Open() {
  if (!open_error_text_) return Attach();
  try {
    Attach();
  } catch (const Error& e) {
    throw Error(open_error_text_(e.what()), e.SqlState(), e.GdsCode(), e.ConnectionUsable());
  }
}

void Connection::Attach() {
  // Open and not lost is a no-op. Lost while an apply holds a transaction is also a no-op. Lost
  // otherwise is closed here and then attached again below.
  if (attachment_) {
    // An apply holds its transaction (and statements of it) until it ends: the connection is
    // closed under nobody's feet.
    if (!lost_ || ApplyInProgress()) return;
    Close();
  }
  // This check comes after a lost connection's close, so an empty name leaves it closed.
  if (database_name_.empty()) {
    throw Error(name_ + ": no database chosen for this connection", "08001", 0, false);
  }
  // The block is rebuilt on each attach, so the current dialect applies and a connect timeout is
  // never appended twice. For example, a 10 s call timeout adds connect_timeout 11.
  std::vector<unsigned char> dpb = BuildDpb(params_, sql_dialect_);
  const std::string context = "cannot open " + database_name_;
  if (call_timeout_.count() > 0) {
    // A second more than the attach is waited for here: the thread given up on ends soon
    // after, and the error names the timeout rather than a refused connection.
    AppendInt(dpb, isc_dpb_connect_timeout, static_cast<std::uint32_t>(call_timeout_.count() + 1));
    // attachment_ is assigned only when the attach succeeds, so a throw leaves the connection
    // closed.
    attachment_ = AttachWithin(database_name_, dpb, call_timeout_, context);
  } else {
    attachment_ = AttachNow(database_name_, dpb, context);
  }
  try {
    // The open listeners run in the order added. If one throws, Close() runs (including the close
    // listeners) and the exception is rethrown.
    for (Listener& listener : opened_) listener(*this);
  } catch (...) {
    Close();
    throw;
  }
}

// Slots roll back first, while the attachment is still valid, and listeners still see Connected()
// true. attachment_ and lost_ are cleared before the detach, so even a failed detach leaves the
// connection closed.
void Connection::Close() noexcept {
  if (!attachment_) return;
  for (auto& slot : transactions_) slot->Rollback();
  for (Listener& listener : closing_) {
    try {
      listener(*this);
    } catch (...) {
      // Closing goes on whatever a listener does.
    }
  }
  Firebird::IAttachment* attachment = attachment_;
  attachment_ = nullptr;
  lost_ = false;
  // Our own reference keeps the attachment valid for a cancel while detach releases it.
  attachment->addRef();
  {
    // A successful detach drops the interface's reference, and the extra reference taken above is
    // dropped at the end. A failed detach drops both: one inside the catch and ours after the
    // guard's scope.
    internal::CallGuard guard(attachment, call_timeout_);
    Status status;
    try {
      attachment->detach(&status);
    } catch (const Firebird::FbException&) {
      guard.Finish();
      attachment->release();  // the server is gone; drop our side
    }
  }
  attachment->release();
}

// Open() can throw, in which case nothing is returned.
Firebird::IAttachment* Connection::Attachment() {
  if (!attachment_) Open();
  return attachment_;
}

// The charset and page size lines follow the caller's lines in the block. The new database is
// detached at once. A failed detach releases the interface and throws with "cannot close" context.
void CreateDatabase(const std::string& database_name, const std::vector<std::string>& lines,
                    int sql_dialect) {
  std::vector<std::string> all = lines;
  all.push_back("set_db_charset=UTF8");
  all.push_back("page_size=8192");
  std::vector<unsigned char> dpb = BuildDpb(all, sql_dialect);
  internal::Ref<Firebird::IProvider> provider(Master()->getDispatcher());
  Status status;
  Firebird::IAttachment* attachment = Call(
      [&] {
        return provider->createDatabase(&status, database_name.c_str(),
                                        static_cast<unsigned>(dpb.size()), dpb.data());
      },
      ("cannot create " + database_name).c_str());
  try {
    attachment->detach(&status);
  } catch (const Firebird::FbException& e) {
    attachment->release();
    throw internal::ToError(e, "cannot close " + database_name);
  }
}

}  // namespace db
