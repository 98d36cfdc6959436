// Connections, transactions and their parameter blocks; see connection.h.
#include "db/connection.h"

#include <ibase.h>

#include <cctype>
#include <stdexcept>
#include <utility>

#include "db/fb_api.h"

namespace db {

using internal::Call;
using internal::Master;
using internal::Status;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view StripPrefix(std::string_view word, std::string_view prefix) {
  if (word.size() > prefix.size() && word.substr(0, prefix.size()) == prefix) {
    return word.substr(prefix.size());
  }
  return word;
}

struct Item {
  const char* name;
  unsigned char tag;
};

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

const DpbItem* FindDpbItem(std::string_view name) {
  std::string key = Lower(StripPrefix(Lower(name), "isc_dpb_"));
  for (const DpbItem& item : kDpbItems) {
    if (key == item.name) return &item;
  }
  return nullptr;
}

}  // namespace

std::vector<unsigned char> BuildTpb(const std::vector<std::string>& words) {
  std::vector<unsigned char> tpb{isc_tpb_version3};
  for (const std::string& word : words) {
    std::string key = Lower(word);
    key = std::string(StripPrefix(key, "isc_tpb_"));
    const Item* found = nullptr;
    for (const Item& item : kTpbItems) {
      if (key == item.name) found = &item;
    }
    if (!found) throw std::invalid_argument("unknown transaction parameter \"" + word + "\"");
    tpb.push_back(found->tag);
  }
  return tpb;
}

std::vector<unsigned char> BuildDpb(const std::vector<std::string>& lines, int sql_dialect) {
  std::vector<unsigned char> dpb{isc_dpb_version1};
  auto add = [&dpb](unsigned char tag, const std::string& value) {
    if (value.size() > 255) throw std::invalid_argument("connection parameter too long");
    dpb.push_back(tag);
    dpb.push_back(static_cast<unsigned char>(value.size()));
    dpb.insert(dpb.end(), value.begin(), value.end());
  };
  for (const std::string& line : lines) {
    size_t eq = line.find('=');
    std::string name = line.substr(0, eq);
    const DpbItem* item = FindDpbItem(name);
    // The value is never part of a message: it may be a password.
    if (!item) throw std::invalid_argument("unknown connection parameter \"" + name + "\"");
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (item->kind == DpbKind::kString) {
      add(item->tag, value);
    } else {
      uint32_t number = static_cast<uint32_t>(std::stoul(value));
      dpb.push_back(item->tag);
      dpb.push_back(4);
      for (int i = 0; i < 4; ++i) dpb.push_back(static_cast<unsigned char>(number >> (8 * i)));
    }
  }
  dpb.push_back(isc_dpb_sql_dialect);
  dpb.push_back(4);
  for (int i = 0; i < 4; ++i) dpb.push_back(static_cast<unsigned char>(sql_dialect >> (8 * i)));
  return dpb;
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, const std::vector<unsigned char>& tpb)
    : connection_(connection) {
  Firebird::IAttachment* attachment = connection.Attachment();
  Status status;
  handle_ = Call(
      [&] {
        return attachment->startTransaction(&status, static_cast<unsigned>(tpb.size()),
                                            tpb.data());
      },
      "cannot start transaction");
}

Transaction::~Transaction() {
  if (!handle_) return;
  try {
    Rollback();
  } catch (...) {
    // A lost connection takes the transaction with it.
  }
}

void Transaction::Commit() {
  if (!handle_) throw Error("transaction is not active", "25000", 0, true);
  Status status;
  Call([&] { handle_->commit(&status); });
  handle_ = nullptr;  // commit releases the interface
}

void Transaction::Rollback() {
  if (!handle_) return;
  Firebird::ITransaction* handle = handle_;
  Status status;
  try {
    handle->rollback(&status);
    handle_ = nullptr;
  } catch (const Firebird::FbException& e) {
    handle->release();
    handle_ = nullptr;
    throw internal::ToError(e, "rollback failed");
  }
}

// ---- TransactionSlot ----

TransactionSlot::TransactionSlot(Connection& connection, std::string name,
                                 std::vector<std::string> words, Use use)
    : connection_(connection),
      name_(std::move(name)),
      words_(std::move(words)),
      tpb_(BuildTpb(words_)),
      use_(use) {}

Transaction& TransactionSlot::Start() {
  if (!current_) current_.emplace(connection_, tpb_);
  return *current_;
}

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

void TransactionSlot::Rollback() noexcept { current_.reset(); }

// ---- ApplyScope ----

ApplyScope::ApplyScope(TransactionSlot& slot) : slot_(slot), owns_(!slot.Active()) {
  slot_.Start();
}

ApplyScope::~ApplyScope() {
  if (owns_ && !done_) slot_.Rollback();
}

void ApplyScope::Commit() {
  if (!owns_ || done_) return;
  done_ = true;
  slot_.Commit();
}

// ---- Connection ----

Connection::Connection(std::string name) : name_(std::move(name)), dpb_(BuildDpb({}, 3)) {}

Connection::~Connection() { Close(); }

void Connection::SetParams(std::vector<std::string> lines) {
  dpb_ = BuildDpb(lines, sql_dialect_);
  params_ = std::move(lines);
}

TransactionSlot& Connection::AddTransaction(std::string name, std::vector<std::string> words,
                                            TransactionSlot::Use use) {
  transactions_.push_back(std::unique_ptr<TransactionSlot>(
      new TransactionSlot(*this, std::move(name), std::move(words), use)));
  return *transactions_.back();
}

void Connection::Open() {
  if (attachment_) return;
  if (database_name_.empty()) {
    throw Error(name_ + ": no database chosen for this connection", "08001", 0, false);
  }
  std::vector<unsigned char> dpb = BuildDpb(params_, sql_dialect_);
  internal::Ref<Firebird::IProvider> provider(Master()->getDispatcher());
  Status status;
  attachment_ = Call(
      [&] {
        return provider->attachDatabase(&status, database_name_.c_str(),
                                        static_cast<unsigned>(dpb.size()), dpb.data());
      },
      ("cannot open " + database_name_).c_str());
  try {
    for (Listener& listener : opened_) listener(*this);
  } catch (...) {
    Close();
    throw;
  }
}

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
  Status status;
  try {
    attachment->detach(&status);
  } catch (const Firebird::FbException&) {
    attachment->release();  // the server is gone; drop our side
  }
}

Firebird::IAttachment* Connection::Attachment() {
  Open();
  return attachment_;
}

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
