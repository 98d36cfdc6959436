// The free-query provider dspComQuery of the real brevant program, reading its
// term database from a Firebird server, next to a client that does the same
// work on the Firebird client interface itself, in the same run:
//
//  1. A full read of the demo orders (SELECT * FROM TBORDER, every value kept
//     by the client) over loopback: ReadStream and Read against a direct
//     fetch.
//  2. The same through a proxy that paces each direction to 100 Mbit/s: the
//     client's link to brevant, or the direct client's link to Firebird.
//  3. brevant's peak memory during streamed reads of 1,000 and 100,000 rows.
//  4. Applying one delta of 10,000 inserted orders against prepared inserts in
//     one transaction.
//  5. The full read of 1 over TLS against a plain connection.
//
// Needs a Firebird server of its own (bench/run.sh starts one): VELKARO_FB_SERVER,
// VELKARO_FB_PASSWORD and VELKARO_FB_DATA name it. The database is made anew
// in VELKARO_FB_DATA on every run.
//
//   bash bench/run.sh provider
//   build-bench/bin/provider_bench [--orders N] [--rounds R] [reads] [memory] [apply] [tls]
#include <fcntl.h>
#include <firebird/Interface.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/brevant_client.h"
#include "remote/test_certificates.h"
#include "remote/socket_io.h"

namespace {

using namespace bench;  // timing, machine state, the brevant program

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTerm = "2014-2015学年第2学期";
// Term name that every Session passes to TServerMethods1.SetDB, together with the "DBCon" section
// that BrevantIni writes.
constexpr const char* kFile = "QUARTZMEADOW142.fdb";
constexpr const char* kSelect = "SELECT * FROM TBORDER";
// 100e6 / 8 = 12.5e6 bytes per second, the refill rate of each direction's token bucket in a
// PacedProxy.
constexpr double kLinkBytesPerSecond = 100e6 / 8;  // 100 Mbit/s
// Rows per Apply delta and per direct insert run; expect checks the table holds exactly this many
// "PB" rows afterwards.
constexpr int kInserted = 10000;

// Filled by main from the VELKARO_FB_* variables and the --orders and --rounds flags; the member
// defaults apply when a flag is absent.
struct Settings {
  std::string server;       // "127.0.0.1/3061"
  std::string host;         // "127.0.0.1"
  int port = 0;             // the server's port
  std::string password;     // SYSDBA
  fs::path data;            // where the server keeps bare file names
  pid_t firebird_pid = -1;  // for its CPU time, when known
  // Rows the demo generator writes; every full read is checked against this count by CheckSame.
  int orders = 100000;
  int rounds = 7;
};

// std::exit runs no destructors of automatic objects, so attachments, proxies and their threads
// still open at the call are not torn down by their own code.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "provider_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- What a client keeps of a result ----
//
// Every value of every row, the way a client that shows or works on the rows
// keeps them: numbers as numbers, everything else as text in one arena. Both
// paths fill the same kind of store, each with the values as they arrive
// (the direct fetch keeps exact numbers and dates in their stored binary form,
// brevant's rows bring them as text).
class RowStore {
 public:
  // Each cell is one value in row order. Only kText uses size, and only kText reads offset; kInt
  // and kDouble use i and d instead.
  struct Cell {
    enum Kind : std::uint8_t { kNull, kInt, kDouble, kText } kind = kNull;
    std::uint32_t size = 0;  // text bytes
    union {
      std::int64_t i;
      double d;
      std::uint64_t offset;  // into the arena
    };
  };

  // A default Cell is kNull with size 0, so a null still takes one slot and keeps the columns
  // aligned for ColumnSum.
  void Null() { cells_.push_back(Cell{}); }
  void Int(std::int64_t v) {
    Cell c;
    c.kind = Cell::kInt;
    c.i = v;
    cells_.push_back(c);
  }
  void Double(double v) {
    Cell c;
    c.kind = Cell::kDouble;
    c.d = v;
    cells_.push_back(c);
  }
  // The offset is taken before the append, so it points at the first byte of this value. An offset
  // rather than a pointer stays valid when text_ reallocates as it grows.
  void Text(std::string_view s) {
    Cell c;
    c.kind = Cell::kText;
    c.size = static_cast<std::uint32_t>(s.size());
    c.offset = text_.size();
    text_.append(s);
    cells_.push_back(c);
  }
  // Only counts rows. Cells are not split per row, so row boundaries exist only through the column
  // count the caller passes to ColumnSum.
  void EndRow() { ++rows_; }

  long rows() const { return rows_; }
  // Counts the live cells at sizeof(Cell) each plus the arena's text bytes. Vector capacity is not
  // counted, so this is what the values occupy, not what was allocated.
  std::size_t bytes() const { return cells_.size() * sizeof(Cell) + text_.size(); }
  // Sum of the integers of one column: whether two stores hold the same rows.
  std::int64_t ColumnSum(std::size_t column, std::size_t columns) const {
    // Walks one column by stepping the column count. For example, with column 12 of 33 it reads
    // cells 12, 45, 78 and so on, skipping nulls and non-integers. This holds only if every row
    // added exactly `columns` cells.
    std::int64_t sum = 0;
    for (std::size_t i = column; i < cells_.size(); i += columns)
      if (cells_[i].kind == Cell::kInt) sum += cells_[i].i;
    return sum;
  }

 private:
  std::vector<Cell> cells_;
  std::string text_;
  long rows_ = 0;
};

// Rows of a brevant answer, a piece at a time.
void KeepRows(remote::JsonView rows, RowStore& store) {
  // Each `row` is an array of values in field order, and each becomes one cell. A row then closes
  // with EndRow, exactly as Direct::Fetch does.
  for (remote::JsonView row : rows) {
    for (remote::JsonView v : row) {
      switch (v.type()) {
        case remote::JsonView::Type::kNull:
          store.Null();
          break;
        case remote::JsonView::Type::kFalse:
        case remote::JsonView::Type::kTrue:
          // Booleans are kept as integers 0 and 1, as Fetch does for SQL_BOOLEAN, so both paths
          // store the same kind of cell.
          store.Int(v.AsBool());
          break;
        case remote::JsonView::Type::kNumber:
          // AsInt64 gives no value for a number that is not an integer fitting in 64 bits; such
          // numbers are kept as doubles.
          if (auto i = v.AsInt64())
            store.Int(*i);
          else
            store.Double(v.AsDouble());
          break;
        case remote::JsonView::Type::kString:
          store.Text(v.AsString());
          break;
        default:
          Fail("a row value that is an array or object");
      }
    }
    store.EndRow();
  }
}

// ---- The direct alternative: the Firebird client interface ----

std::string FirebirdMessage(const Firebird::FbException& e) {
  // formatStatus writes at most sizeof text bytes, so a longer status text comes back cut to the
  // buffer.
  char text[1024];
  Firebird::fb_get_master_interface()->getUtilInterface()->formatStatus(text, sizeof text,
                                                                        e.getStatus());
  return text;
}

// One attachment, used by one thread.
class Direct {
 public:
  // `config`: client settings for this attachment only, as firebird.conf
  // lines ("WireCrypt = Disabled").
  Direct(const std::string& database, const std::string& password, const std::string& config)
      : master_(Firebird::fb_get_master_interface()),
        status_(master_->getStatus()),
        provider_(master_->getDispatcher()),
        util_(master_->getUtilInterface()) {
    // Builds the attach parameters: user, password and UTF8 as the connection character set. With
    // ThrowStatusWrapper, any failing call here throws FbException rather than returning a status.
    Firebird::IXpbBuilder* dpb =
        util_->getXpbBuilder(&status_, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status_, isc_dpb_user_name, "sysdba");
    dpb->insertString(&status_, isc_dpb_password, password.c_str());
    dpb->insertString(&status_, isc_dpb_lc_ctype, "UTF8");
    // Adds the per-attachment configuration only when given. An empty string leaves the client's
    // own configuration in force; crypt_on in FullReads relies on this.
    if (!config.empty()) dpb->insertString(&status_, isc_dpb_config, config.c_str());
    attachment_ = provider_->attachDatabase(
        &status_, database.c_str(), dpb->getBufferLength(&status_), dpb->getBuffer(&status_));
    dpb->dispose();
  }
  // Detach failures are swallowed because a destructor must not throw; the provider and status are
  // released either way.
  ~Direct() {
    try {
      attachment_->detach(&status_);
    } catch (const Firebird::FbException&) {
    }
    provider_->release();
    status_.dispose();
  }

  // Read-only, read committed with record versions and no wait, so a read neither blocks on nor
  // waits for concurrent writers.
  Firebird::ITransaction* StartRead() {
    static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_nowait,
                                        isc_tpb_rec_version, isc_tpb_read_committed};
    return attachment_->startTransaction(&status_, sizeof tpb, tpb);
  }
  // Concurrency (snapshot) write transaction with no wait: a lock conflict fails at once instead
  // of blocking.
  Firebird::ITransaction* StartWrite() {
    static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_nowait,
                                        isc_tpb_concurrency};
    return attachment_->startTransaction(&status_, sizeof tpb, tpb);
  }

  // Prepares, opens and fetches every row, keeping every value.
  void Fetch(const char* sql, RowStore& store) {
    Firebird::ITransaction* tr = StartRead();
    // Dialect 3. The output metadata is fetched with the prepare, so getOutputMetadata below needs
    // no further round trip.
    Firebird::IStatement* statement = attachment_->prepare(
        &status_, tr, 0, sql, 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    Firebird::IMessageMetadata* meta = statement->getOutputMetadata(&status_);
    const unsigned count = meta->getCount(&status_);
    struct Column {
      unsigned type, offset, null_offset, length;
    };
    std::vector<Column> columns(count);
    for (unsigned i = 0; i < count; ++i)
      columns[i] = {meta->getType(&status_, i), meta->getOffset(&status_, i),
                    meta->getNullOffset(&status_, i), meta->getLength(&status_, i)};
    // One message buffer, sized by the statement's own output layout, is reused for every fetched
    // row. Offsets and null offsets from meta index into it.
    std::vector<unsigned char> buffer(meta->getMessageLength(&status_));
    Firebird::IResultSet* cursor = statement->openCursor(&status_, tr, nullptr, nullptr, meta, 0);
    // `row` aliases the buffer. The buffer never resizes after this point, so the pointer stays
    // valid across fetches.
    const unsigned char* row = buffer.data();
    // Any result other than RESULT_OK, such as end of data, ends the loop. Errors throw through
    // the status wrapper instead.
    while (cursor->fetchNext(&status_, buffer.data()) == Firebird::IStatus::RESULT_OK) {
      for (const Column& c : columns) {
        // Each column's null indicator is a short at its own offset; a non-zero value means SQL
        // NULL, and the data bytes are then skipped.
        if (*reinterpret_cast<const short*>(row + c.null_offset)) {
          store.Null();
          continue;
        }
        const unsigned char* p = row + c.offset;
        // Copies sizeof(v) bytes from the column into a value of the requested type. memcpy avoids
        // unaligned reads from the byte buffer.
        auto get = [p](auto v) {
          std::memcpy(&v, p, sizeof v);
          return v;
        };
        switch (c.type) {
          case SQL_VARYING:
            // A VARYING holds a 2-byte length, then that many bytes, within its declared length.
            store.Text(
                std::string_view(reinterpret_cast<const char*>(p) + 2, get(std::uint16_t{})));
            break;
          case SQL_TEXT:
            // CHAR columns keep their full declared length, trailing padding included.
            store.Text(std::string_view(reinterpret_cast<const char*>(p), c.length));
            break;
          case SQL_SHORT:
            store.Int(get(std::int16_t{}));
            break;
          case SQL_LONG:
          // Dates and times are kept as their stored 32-bit integers, not converted to text, which
          // makes the direct store smaller than brevant's.
          case SQL_TYPE_DATE:
          case SQL_TYPE_TIME:
            store.Int(get(std::int32_t{}));
            break;
          case SQL_INT64:
            store.Int(get(std::int64_t{}));
            break;
          case SQL_TIMESTAMP: {
            ISC_TIMESTAMP t = get(ISC_TIMESTAMP{});
            // Packs the date into the high 32 bits and the time into the low 32. For example, date
            // 1 with time 5 gives 0x0000000100000005.
            store.Int((std::int64_t{t.timestamp_date} << 32) | t.timestamp_time);
            break;
          }
          case SQL_FLOAT:
            store.Double(get(float{}));
            break;
          case SQL_DOUBLE:
            store.Double(get(double{}));
            break;
          case SQL_BOOLEAN:
            store.Int(*p != 0);
            break;
          default:  // blob ids and the like: the demo orders have none
            store.Int(get(std::int64_t{}));
        }
      }
      store.EndRow();
    }
    // Releases in reverse of acquisition, then commits the read transaction.
    cursor->close(&status_);
    meta->release();
    statement->free(&status_);
    tr->commit(&status_);
  }

  // Runs a statement without result rows in a transaction of its own.
  void Execute(const std::string& sql) {
    Firebird::ITransaction* tr = StartWrite();
    // Dialect 3, with no input or output message. A failure throws before the commit, leaving the
    // transaction uncommitted.
    attachment_->execute(&status_, tr, 0, sql.c_str(), 3, nullptr, nullptr, nullptr, nullptr);
    tr->commit(&status_);
  }

  // The first column of a one-row select, as text.
  std::string Text(const std::string& sql) {
    Firebird::ITransaction* tr = StartRead();
    Firebird::IStatement* statement = attachment_->prepare(
        &status_, tr, 0, sql.c_str(), 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    Firebird::IMessageMetadata* described = statement->getOutputMetadata(&status_);
    // Rewrites column 0 of the described output as VARCHAR(256), so the server converts whatever
    // the select yields, such as a count cast or a context string, into text for this one buffer.
    Firebird::IMetadataBuilder* builder = described->getBuilder(&status_);
    described->release();
    builder->setType(&status_, 0, SQL_VARYING);
    builder->setLength(&status_, 0, 256);
    Firebird::IMessageMetadata* meta = builder->getMetadata(&status_);
    builder->release();
    std::vector<unsigned char> buffer(meta->getMessageLength(&status_));
    Firebird::IResultSet* cursor = statement->openCursor(&status_, tr, nullptr, nullptr, meta, 0);
    // Kept when the select returns no row; "NULL" is returned when the one value is null.
    std::string out = "(no row)";
    if (cursor->fetchNext(&status_, buffer.data()) == Firebird::IStatus::RESULT_OK) {
      const unsigned char* p = buffer.data() + meta->getOffset(&status_, 0);
      std::uint16_t n;
      std::memcpy(&n, p, 2);
      out = *reinterpret_cast<const short*>(buffer.data() + meta->getNullOffset(&status_, 0))
                ? "NULL"
                : std::string(reinterpret_cast<const char*>(p) + 2, n);
    }
    cursor->close(&status_);
    meta->release();
    statement->free(&status_);
    tr->commit(&status_);
    return out;
  }

  // Inserts `rows` (values in field order, as brevant's packets carry them)
  // into `table` with one prepared statement in one transaction, binding each
  // value in its column's own type. `columns` are the fields written.
  // count_rows: ask after each insert how many rows it wrote.
  void Insert(const std::string& table, const std::vector<std::string>& names,
              const std::vector<std::size_t>& columns, const json& rows, bool count_rows) {
    // For example, table TBORDER with fields A and B gives "INSERT INTO TBORDER (A, B) VALUES (?,
    // ?)". Marker i binds names[columns[i]].
    std::string sql = "INSERT INTO " + table + " (";
    std::string markers;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      sql += (i ? ", " : "") + names[columns[i]];
      markers += i ? ", ?" : "?";
    }
    sql += ") VALUES (" + markers + ")";
    Firebird::ITransaction* tr = StartWrite();
    Firebird::IStatement* statement = attachment_->prepare(
        &status_, tr, 0, sql.c_str(), 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    Firebird::IMessageMetadata* meta = statement->getInputMetadata(&status_);
    struct Marker {
      unsigned type, offset, null_offset;
      int scale;
    };
    std::vector<Marker> markers_of(columns.size());
    // The input metadata lists markers in the order of the column list above, so index i of
    // markers_of matches row[columns[i]].
    for (unsigned i = 0; i < columns.size(); ++i)
      markers_of[i] = {meta->getType(&status_, i), meta->getOffset(&status_, i),
                       meta->getNullOffset(&status_, i), meta->getScale(&status_, i)};
    // One input buffer is reused for every row. Each marker's null indicator is rewritten on every
    // row, so a null never leaves a stale value from the previous row in effect.
    std::vector<unsigned char> buffer(meta->getMessageLength(&status_));
    for (const json& row : rows) {
      for (unsigned i = 0; i < columns.size(); ++i) {
        const Marker& m = markers_of[i];
        const json& v = row[columns[i]];
        unsigned char* p = buffer.data() + m.offset;
        // -1 flags the marker as NULL and 0 as present. The data bytes of a null marker are left
        // as they were.
        short null = v.is_null() ? -1 : 0;
        std::memcpy(buffer.data() + m.null_offset, &null, sizeof null);
        if (v.is_null()) continue;
        auto put = [p](auto x) { std::memcpy(p, &x, sizeof x); };
        switch (m.type) {
          case SQL_VARYING: {
            // The VARYING length and the text are written directly into the message at the
            // marker's offset.
            const std::string& s = v.get_ref<const std::string&>();
            put(static_cast<std::uint16_t>(s.size()));
            std::memcpy(p + 2, s.data(), s.size());
            break;
          }
          case SQL_SHORT:
            put(v.get<std::int16_t>());
            break;
          case SQL_LONG:
            put(v.get<std::int32_t>());
            break;
          case SQL_INT64:
            // Exact numerics arrive as decimal text. The marker's scale is negative, for example
            // -4, so Scaled gets 4 and the number of decimal places it should keep.
            put(Scaled(v.get_ref<const std::string&>(), -m.scale));
            break;
          case SQL_TYPE_DATE:
            put(Date(v.get_ref<const std::string&>()));
            break;
          case SQL_TIMESTAMP:
            put(Timestamp(v.get_ref<const std::string&>()));
            break;
          default:
            Fail("a column type the inserts do not bind: " + names[columns[i]]);
        }
      }
      // Each row executes the same prepared statement in the one write transaction, which is
      // committed once after the last row.
      statement->execute(&status_, tr, meta, buffer.data(), nullptr, nullptr);
      // getAffectedRecords is one more call per insert; it is made only for the "row count each"
      // line, to time what that costs.
      if (count_rows && statement->getAffectedRecords(&status_) != 1)
        Fail("an insert wrote no row");
    }
    meta->release();
    statement->free(&status_);
    tr->commit(&status_);
  }

 private:
  // "3571.7900" at scale 4 -> 35717900.
  static std::int64_t Scaled(std::string_view text, int scale) {
    // Digits past `scale` places are dropped, not rounded, and missing places are padded with
    // zeros. For example, "12.5" at 4 gives 125 then 125000, and "1.23456" gives 12345; a sign is
    // applied at the end.
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    std::int64_t v = 0;
    int places = -1;
    for (char c : text) {
      if (c == '.') {
        places = 0;
        continue;
      }
      if (places >= scale) break;
      v = v * 10 + (c - '0');
      if (places >= 0) ++places;
    }
    for (int p = std::max(places, 0); p < scale; ++p) v *= 10;
    return negative ? -v : v;
  }
  // Parses n digits starting at `at`; if from_chars finds no number there, the result stays 0.
  static int Number(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + n, v);
    return v;
  }
  // Reads year, month and day from fixed positions 0, 5 and 8 of "YYYY-MM-DD...", then lets IUtil
  // encode the Firebird date.
  ISC_DATE Date(std::string_view s) const {
    return util_->encodeDate(Number(s, 0, 4), Number(s, 5, 2), Number(s, 8, 2));
  }
  // "YYYY-MM-DDTHH:MM:SS.ffff"
  ISC_TIMESTAMP Timestamp(std::string_view s) const {
    // Hour, minute and second come from positions 11, 14 and 17. Four digits after the point at 20
    // become encodeTime's fractions argument, or 0 when the text stops at the seconds.
    ISC_TIMESTAMP t;
    t.timestamp_date = Date(s);
    t.timestamp_time = util_->encodeTime(Number(s, 11, 2), Number(s, 14, 2), Number(s, 17, 2),
                                         s.size() > 20 ? Number(s, 20, 4) : 0);
    return t;
  }

  Firebird::IMaster* master_;
  Firebird::ThrowStatusWrapper status_;
  Firebird::IProvider* provider_;
  Firebird::IUtil* util_;
  Firebird::IAttachment* attachment_ = nullptr;
};

// ---- A link of 100 Mbit/s ----
//
// Forwards bytes between a local port and a target port, each direction
// through its own token bucket. Its sockets keep small buffers, as a link
// does: with the kernel's loopback defaults megabytes would wait in them as
// if they were on the wire, and the sender would never see a slow peer.
class PacedProxy {
 public:
  // Binds loopback port 0 so the kernel picks a free port, which getsockname then reads back. Any
  // failure ends the benchmark through Fail.
  PacedProxy(int target_port, double bytes_per_second)
      : target_port_(target_port), rate_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    SmallBuffers(listener_);  // accepted sockets inherit them
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      Fail("the proxy cannot listen");
    port_ = ntohs(a.sin_port);
    // Accepting starts only after the port is known; each accepted connection gets its own pair of
    // pumping threads.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // Shutting the listener down makes the pending accept fail, so AcceptLoop returns and can be
  // joined. Each link's sockets are then shut down so both pumps' recv calls return. Threads are
  // joined before their descriptors are closed, so no thread uses a closed descriptor.
  ~PacedProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard<std::mutex> lock(mu_);
    for (Link& l : links_) {
      ::shutdown(l.client, SHUT_RDWR);
      ::shutdown(l.server, SHUT_RDWR);
      l.up.join();
      l.down.join();
      ::close(l.client);
      ::close(l.server);
    }
  }

  int port() const { return port_; }
  // Bytes carried from the target to the clients since the last call.
  std::uint64_t TakeBytesDown() { return down_bytes_.exchange(0); }

 private:
  // One client connection and its matching connection to the target, with the thread for each
  // direction.
  struct Link {
    int client = -1, server = -1;
    std::thread up, down;
  };

  // Each direction owns one bucket. It starts empty and refills at the rate for the time elapsed
  // since the last Take.
  class Bucket {
   public:
    explicit Bucket(double rate) : rate_(rate), last_(Clock::now()) {}
    // Waits until the link has carried n more bytes.
    void Take(std::size_t n) {
      // Refills, charges n bytes and sleeps off any debt. For example, 16 KiB taken from an empty
      // bucket at 12.5e6 bytes per second leaves -16384 tokens and sleeps about 1.3 ms; the next
      // Take's refill covers that sleep.
      auto now = Clock::now();
      tokens_ =
          std::min(kBurst, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
      last_ = now;
      tokens_ -= static_cast<double>(n);
      if (tokens_ < 0) std::this_thread::sleep_for(std::chrono::duration<double>(-tokens_ / rate_));
    }

   private:
    // Caps saved-up credit at 64 KiB, so an idle pause lets through at most one burst of that size
    // above the rate.
    static constexpr double kBurst = 64 << 10;  // absorbs a late wake-up
    double rate_;
    double tokens_ = 0;
    Clock::time_point last_;
  };

  // Sets 128 KiB kernel buffers each way and disables Nagle, so small protocol messages are not
  // held back on top of the pacing.
  static void SmallBuffers(int fd) {
    int size = 128 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // Runs until accept fails for any reason other than an interrupt or an aborted connection;
  // closing the listener in the destructor is what ends it.
  void AcceptLoop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      SmallBuffers(client);
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      SmallBuffers(server);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      // A connection the target refuses is dropped, with both ends closed, and accepting
      // continues.
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      // The lock guards links_ against the destructor's walk. std::list keeps each Link in place,
      // so the reference `l` stays valid while later links are added.
      std::lock_guard<std::mutex> lock(mu_);
      Link& l = links_.emplace_back();
      l.client = client;
      l.server = server;
      // Only the target-to-client direction passes a counter, which is why TakeBytesDown reports
      // downstream bytes only.
      l.up = std::thread([this, client, server] { Pump(client, server, nullptr); });
      l.down = std::thread([this, client, server] { Pump(server, client, &down_bytes_); });
    }
  }

  // Copies one direction until the source reaches end of file or errors. Each chunk is paid for in
  // the bucket before it is sent, so the sender sees the paced rate.
  void Pump(int from, int to, std::atomic<std::uint64_t>* count) {
    Bucket bucket(rate_);
    std::vector<char> buf(16 << 10);
    for (;;) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bucket.Take(static_cast<std::size_t>(n));
      for (ssize_t sent = 0; sent < n;) {
        ssize_t r = ::send(to, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        // When the receiving side is gone, this direction stops. Shutting the source's read side
        // ends further input; the other pump notices on its own.
        if (r <= 0) {
          ::shutdown(from, SHUT_RD);
          return;
        }
        sent += r;
      }
      // Bytes are counted only once they have been fully sent.
      if (count) *count += static_cast<std::uint64_t>(n);
    }
    ::shutdown(to, SHUT_WR);
  }

  const int target_port_;
  const double rate_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Link> links_;  // GUARDED_BY(mu_)
  // Shared by every link's downstream pump; TakeBytesDown reads it and zeroes it in one exchange.
  std::atomic<std::uint64_t> down_bytes_{0};
};

// ---- The brevant program ----

// The brevant.ini lines that make SetDB open term databases from the
// benchmark's Firebird server.
std::string BrevantIni(const Settings& s) {
  return "[DBCon]\nRemoteServer=" + s.server + "\nPassword=" + s.password + "\n";
}

// Opens a client, TLS only when a CA file is given, and then makes the two calls every read here
// needs: SetDB for the term and SetSQL binding dspComQuery to `sql`, with key field ORDERCODE and
// table TBORDER.
std::unique_ptr<brevant::Client> Session(int port, const std::string& sql,
                                         const std::string& tls_ca = "") {
  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(port);
  o.tls = !tls_ca.empty();
  o.tls_settings.ca_file = tls_ca;
  auto c = std::make_unique<brevant::Client>(o);
  c->Call("TServerMethods1.SetDB", {"DBCon", kTerm});
  c->Call("TServerMethods1.SetSQL", {"dtComQuery", sql, "ORDERCODE", "TBORDER"});
  return c;
}

// Packet heads are ignored; every piece of rows that arrives goes straight into the store, so the
// client never holds the whole answer as one JSON value.
void ReadStream(brevant::Client& c, RowStore& store) {
  c.ReadStream(
      "dspComQuery", json::object(), std::nullopt, -1, [](const brevant::PacketHead&) {},
      [&](remote::JsonView rows) { KeepRows(rows, store); });
}

// ---- Reporting ----

// CPU time used so far by this process, brevant and the Firebird server (0
// for a process that is not watched), in seconds.
struct Cpu {
  double client = 0, brevant = 0, firebird = 0;
};

// Reads utime and stime from /proc/<pid>/stat and converts them from clock ticks to seconds. A pid
// of 0 or less, or an unreadable or short file, gives 0.
double ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command: state, then fields 4..; utime and stime are fields 14 and 15.
  std::vector<std::string> f;
  // The command name is in parentheses and may hold spaces, so splitting starts two characters
  // after the last ')', at the state field (field 3); f[k] is field k + 3.
  std::size_t at = close + 2;
  while (at < text.size() && f.size() < 13) {
    std::size_t space = text.find(' ', at);
    f.push_back(text.substr(at, space - at));
    at = space == std::string::npos ? text.size() : space + 1;
  }
  if (f.size() < 13) return 0;
  // f[11] and f[12] are fields 14 and 15. For example, 250 + 50 ticks at 100 ticks per second
  // gives 3.0 s.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A pid of -1 makes that process's CPU read as 0, so its column in the table shows 0.
struct Watched {
  pid_t brevant = -1;
  pid_t firebird = -1;
  Cpu Now() const {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    // This process's own CPU comes from its CPU-time clock; the other two come from /proc.
    return {t.tv_sec + t.tv_nsec / 1e9, ProcessCpuSeconds(brevant), ProcessCpuSeconds(firebird)};
  }
};

// One line of a table: a wall time and three CPU deltas per round, plus the result figures from
// the last round that set them.
struct Series {
  const char* name;
  std::vector<double> seconds = {};
  std::vector<double> cpu[3] = {};  // client, brevant, Firebird
  long rows = 0;
  std::int64_t check = 0;  // a column sum both kinds of path must agree on
  // Overwritten each round, so the table shows the downstream bytes of the last round.
  std::uint64_t wire_bytes = 0;
  long kept_bytes = 0;

  // Times one run of `work`, with the CPU each process spent on it.
  void Time(const Watched& w, const std::function<void()>& work) {
    // CPU is sampled on both sides of the wall-clock interval, so each round's CPU delta covers
    // all of `work`.
    Cpu before = w.Now();
    auto t = Clock::now();
    work();
    seconds.push_back(Seconds(t));
    Cpu after = w.Now();
    cpu[0].push_back(after.client - before.client);
    cpu[1].push_back(after.brevant - before.brevant);
    cpu[2].push_back(after.firebird - before.firebird);
  }
};

// Chooses the extra columns PrintTable adds: none, per-process CPU, or megabytes on the wire.
enum class Extra { kNone, kCpu, kWire };

// Prints the median, min and max wall time of each series, in milliseconds. The ratio divides each
// median by the median of series `base`; for example, 150 ms against 100 ms prints 1.50.
void PrintTable(const std::vector<Series>& all, std::size_t base, Extra extra) {
  std::printf("  %-44s %9s %9s %9s %6s", "", "median", "min", "max", "ratio");
  if (extra == Extra::kWire) std::printf(" %8s", "wire MB");
  if (extra == Extra::kCpu) std::printf("   CPU ms: %6s %7s %8s", "client", "brevant", "Firebird");
  std::printf("\n");
  const double b = Median(all[base].seconds);
  for (const Series& s : all) {
    // minmax_element needs at least one timing in every series.
    auto [lo, hi] = std::minmax_element(s.seconds.begin(), s.seconds.end());
    double m = Median(s.seconds);
    std::printf("  %-44s %6.0f ms %6.0f ms %6.0f ms %6.2f", s.name, m * 1e3, *lo * 1e3, *hi * 1e3,
                m / b);
    if (extra == Extra::kWire) std::printf(" %8.1f", s.wire_bytes / 1e6);
    if (extra == Extra::kCpu)
      std::printf("           %6.0f %7.0f %8.0f", Median(s.cpu[0]) * 1e3, Median(s.cpu[1]) * 1e3,
                  Median(s.cpu[2]) * 1e3);
    std::printf("\n");
  }
}

// The value of ORDERPRODUCTCOUNT in SELECT * FROM TBORDER.
constexpr std::size_t kCountColumn = 12;
constexpr std::size_t kColumns = 33;

// Every series must have read `orders` rows and must agree with the first series on the column
// sum; otherwise the run ends.
void CheckSame(const std::vector<Series>& all, long orders) {
  for (const Series& s : all)
    if (s.rows != orders || s.check != all[0].check)
      Fail(std::string(s.name) + " got " + std::to_string(s.rows) + " rows, column sum " +
           std::to_string(s.check) + "; expected " + std::to_string(orders) + " and " +
           std::to_string(all[0].check));
}

std::string Database(const std::string& host, int port) {
  return host + "/" + std::to_string(port) + ":" + kFile;
}

// ---- 1 and 2. Full reads ----

// b: brevant reading the term database from the Firebird server; local: the
// same database as a file of its own, opened by the embedded engine.
// One streamed full read through `client`, timed into `out` with what the
// client kept.
void Stream(const Watched& w, brevant::Client& client, Series& out) {
  RowStore store;
  out.Time(w, [&] { ReadStream(client, store); });
  out.rows = store.rows();
  out.check = store.ColumnSum(kCountColumn, kColumns);
  out.kept_bytes = static_cast<long>(store.bytes());
}

// Runs sections 1 and 2. `b` reads through the Firebird server and `local` through its embedded
// copy; every read goes through sessions opened once, before the rounds start.
void FullReads(const Settings& s, const Brevant& b, const Brevant& local) {
  const std::string plain_config = "WireCrypt = Disabled";
  const std::string zip_config = "WireCrypt = Disabled\nWireCompression = true";
  const std::string direct_db = Database(s.host, s.port);
  // Three attachments to the same database that differ only in per-attachment configuration: crypt
  // disabled, the server default, and crypt disabled with compression.
  Direct crypt_off(direct_db, s.password, plain_config);
  Direct crypt_on(direct_db, s.password, "");
  Direct zipped(direct_db, s.password, zip_config);
  auto c = Session(b.port, kSelect);
  auto embedded = Session(local.port, kSelect);

  const char* kState =
      "SELECT RDB$GET_CONTEXT('SYSTEM', 'WIRE_ENCRYPTED') || ' / ' || "
      "RDB$GET_CONTEXT('SYSTEM', 'WIRE_COMPRESSED') FROM RDB$DATABASE";
  // Asks brevant's own link to Firebird for its wire state through a one-off session running
  // kState; the direct lines ask each attachment through Text.
  std::string brevant_state =
      Session(b.port, kState)->Read("dspComQuery")["rows"][0][0].get<std::string>();
  std::printf(
      "Wire state to Firebird (encrypted / compressed): brevant's own link %s;\n"
      "direct: %s with \"WireCrypt = Disabled\", %s by default, %s with compression asked.\n",
      brevant_state.c_str(), crypt_off.Text(kState).c_str(), crypt_on.Text(kState).c_str(),
      zipped.Text(kState).c_str());

  // The CPU columns count the brevant that talks to the Firebird server, plus Firebird when its
  // pid is known.
  const Watched w{b.pid, s.firebird_pid};
  // Times one direct fetch into a fresh store per round, then records rows, the count-column sum
  // and the kept size from that round.
  auto direct = [&w](Direct& d, Series& out) {
    RowStore store;
    out.Time(w, [&] { d.Fetch(kSelect, store); });
    out.rows = store.rows();
    out.check = store.ColumnSum(kCountColumn, kColumns);
    out.kept_bytes = static_cast<long>(store.bytes());
  };
  const Watched w_local{local.pid, s.firebird_pid};

  std::printf(
      "\n1. Full read of %d orders (%s, %zu columns), every value kept by the client,\n"
      "   loopback; brevant reads its own copy of the database through the embedded engine\n"
      "   (as the README's server does), or from the same Firebird server. Medians of %d\n"
      "   rounds, the paths taking turns within each round; ratio against the direct fetch\n"
      "   without wire crypt. CPU: what each process spent on one read (client: this\n"
      "   process; brevant: the server the line reads through).\n",
      s.orders, kSelect, kColumns, s.rounds);
  std::vector<Series> loop = {{"direct fetch, wire crypt off"},
                              {"direct fetch, wire crypt on (server default)"},
                              {"direct fetch, crypt off, wire compression"},
                              {"brevant ReadStream, embedded database"},
                              {"brevant ReadStream, from the Firebird server"},
                              {"brevant Read, one message, embedded (reference)"}};
  // Warm the server's page cache and brevant's prepared statement.
  {
    // One untimed read on each path, so the first timed round is not the one paying for cold
    // caches.
    RowStore warm;
    crypt_off.Fetch(kSelect, warm);
    ReadStream(*c, warm);
    ReadStream(*embedded, warm);
  }
  std::size_t packet_text = 0;
  // Each round runs every path once in a fixed order, so drift over the run spreads across all
  // lines instead of landing on one.
  for (int r = 0; r < s.rounds; ++r) {
    direct(crypt_off, loop[0]);
    direct(crypt_on, loop[1]);
    direct(zipped, loop[2]);
    Stream(w_local, *embedded, loop[3]);
    Stream(w, *c, loop[4]);
    json packet;
    // The whole answer arrives as one JSON value. Its rows and count-column sum are worked out
    // from the JSON, since no RowStore is filled.
    loop[5].Time(w_local, [&] { packet = embedded->Read("dspComQuery"); });
    loop[5].rows = static_cast<long>(packet["rows"].size());
    std::int64_t sum = 0;
    for (const json& row : packet["rows"])
      if (row[kCountColumn].is_number_integer()) sum += row[kCountColumn].get<std::int64_t>();
    loop[5].check = sum;
    // The JSON dump is measured once, on the first round, for the size line below.
    if (r == 0) packet_text = packet.dump().size();
  }
  CheckSame(loop, s.orders);
  PrintTable(loop, 0, Extra::kCpu);
  std::printf(
      "  kept by the client: %.1f MB direct, %.1f MB from brevant (decimals and dates as\n"
      "  text); brevant's packet is %.1f MB of JSON text\n",
      loop[0].kept_bytes / 1e6, loop[3].kept_bytes / 1e6, packet_text / 1e6);

  // 2. Through the paced link.
  std::printf(
      "\n2. The same through a user-space proxy paced to 100 Mbit/s in each direction: the\n"
      "   client's link to brevant (brevant reading its embedded database), or the direct\n"
      "   client's link to Firebird. Medians of %d rounds; wire MB: bytes the link carried\n"
      "   towards the client in one read.\n",
      s.rounds);
  // One proxy in front of the Firebird port and one in front of the embedded brevant. Clients
  // connect to the proxy ports, so every byte crosses the paced link.
  PacedProxy to_firebird(s.port, kLinkBytesPerSecond);
  PacedProxy to_brevant(local.port, kLinkBytesPerSecond);
  const std::string paced_db = Database(s.host, to_firebird.port());
  Direct paced_plain(paced_db, s.password, plain_config);
  Direct paced_zipped(paced_db, s.password, zip_config);
  auto paced_client = Session(to_brevant.port(), kSelect);
  // Discards the bytes counted while the attachments and session were set up, so the first round's
  // wire figure holds only its read.
  to_firebird.TakeBytesDown();
  to_brevant.TakeBytesDown();
  std::vector<Series> paced = {{"direct fetch, wire crypt off"},
                               {"direct fetch, crypt off, wire compression"},
                               {"brevant ReadStream"}};
  long peak_growth = 0;
  bool reset = true;
  for (int r = 0; r < s.rounds; ++r) {
    direct(paced_plain, paced[0]);
    paced[0].wire_bytes = to_firebird.TakeBytesDown();
    direct(paced_zipped, paced[1]);
    paced[1].wire_bytes = to_firebird.TakeBytesDown();
    // RSS is taken before the peak reset. Growth is the new peak minus that RSS, and the largest
    // growth over all rounds is kept.
    long rss = RssKiB(local.pid);
    // ResetPeak comes first in the && so it runs every round even after an earlier failure; a
    // single failed reset marks the line.
    reset = ResetPeak(local.pid) && reset;
    Stream(w_local, *paced_client, paced[2]);
    peak_growth = std::max(peak_growth, PeakRssKiB(local.pid) - rss);
    paced[2].wire_bytes = to_brevant.TakeBytesDown();
  }
  CheckSame(paced, s.orders);
  PrintTable(paced, 0, Extra::kWire);
  std::printf("  brevant's largest peak RSS growth during a paced streamed read: %.1f MiB%s\n",
              peak_growth / 1024.0, reset ? "" : " (peak not reset)");
}

// ---- 3. Server memory ----

// Streamed full reads from two servers on copies of one embedded database,
// one with TLS on its client port, taking turns.
void TlsReads(const Settings& s) {
  remote::testing::TestCertificates certs;
  // The second server gets the test certificate and key in its configuration. Neither gets
  // BrevantIni lines, so both read their own data folders.
  Brevant plain = StartBrevant();
  Brevant secure = StartBrevant("TlsCertificate=" + certs.server_cert +
                                "\nTlsKey=" + certs.server_key + "\n");
  // Each server gets its own copy of the generated database, so the two do not share one file.
  for (const Brevant* b : {&plain, &secure}) {
    fs::create_directories(b->folder + "/data");
    fs::copy_file(s.data / kFile, b->folder + "/data/" + kFile);
  }
  auto c_plain = Session(plain.port, kSelect);
  auto c_tls = Session(secure.port, kSelect, certs.ca);
  std::printf(
      "\n5. Full read of %d orders as in 1 (brevant ReadStream, embedded database), over TLS\n"
      "   (TLS 1.3, ECDSA P-256 certificate) against a plain connection; two servers on\n"
      "   copies of the database. Medians of %d rounds, taking turns.\n",
      s.orders, s.rounds);
  std::vector<Series> all = {{"brevant ReadStream, plain"}, {"brevant ReadStream, TLS"}};
  const Watched w_plain{plain.pid, -1}, w_tls{secure.pid, -1};
  {
    RowStore warm;
    ReadStream(*c_plain, warm);
    ReadStream(*c_tls, warm);
  }
  for (int r = 0; r < s.rounds; ++r) {
    // Even rounds run plain first and odd rounds run TLS first, so neither path always benefits
    // from going second.
    bool tls_first = r % 2 == 1;
    Stream(tls_first ? w_tls : w_plain, tls_first ? *c_tls : *c_plain, all[tls_first ? 1 : 0]);
    Stream(tls_first ? w_plain : w_tls, tls_first ? *c_plain : *c_tls, all[tls_first ? 0 : 1]);
  }
  CheckSame(all, s.orders);
  PrintTable(all, 0, Extra::kCpu);
  // The client connections close before their servers are told to stop.
  c_plain.reset();
  c_tls.reset();
  StopBrevant(plain);
  StopBrevant(secure);
}

// Each case gets a fresh brevant reading from the Firebird server. Two reads run on the same
// session: the first and a repeat. Growth is VmHWM after a reset minus VmRSS before the read.
void Memory(const Settings& s) {
  std::printf(
      "\n3. brevant's peak RSS growth (VmHWM after a reset through /proc/<pid>/clear_refs,\n"
      "   minus VmRSS before) during one read on a session that has done SetDB and SetSQL;\n"
      "   a fresh server for each line, then the same read again on that server.\n");
  std::printf("  %-36s %-32s %s\n", "", "first read", "the same again");
  struct Case {
    int rows;
    bool stream;
  } cases[] = {{1000, true}, {s.orders, true}, {s.orders, false}};
  for (const Case& k : cases) {
    Brevant b = StartBrevant(BrevantIni(s));
    // Cases below the full count use SELECT FIRST n so the server returns exactly n rows.
    std::string sql = k.rows == s.orders
                          ? std::string(kSelect)
                          : "SELECT FIRST " + std::to_string(k.rows) + " * FROM TBORDER";
    auto c = Session(b.port, sql);
    std::string name =
        (k.stream ? "ReadStream, " : "Read (one message), ") + std::to_string(k.rows) + " rows";
    std::printf("  %-36s", name.c_str());
    // `again` is 0 for the first read and 1 for the repeat on the same session; only the printed
    // spacing differs between them.
    for (int again = 0; again < 2; ++again) {
      long rss = RssKiB(b.pid);
      bool reset = ResetPeak(b.pid);
      long rows = 0;
      if (k.stream) {
        RowStore store;
        ReadStream(*c, store);
        rows = store.rows();
      } else {
        rows = static_cast<long>(c->Read("dspComQuery")["rows"].size());
      }
      long peak = PeakRssKiB(b.pid);
      if (rows != k.rows) Fail("memory read got " + std::to_string(rows) + " rows");
      std::printf("%s%5.1f -> %5.1f MiB (+%5.1f)%s", again ? "     " : " ", rss / 1024.0,
                  peak / 1024.0, (peak - rss) / 1024.0, reset ? "" : " (peak not reset)");
    }
    std::printf("\n");
    c.reset();
    // StopBrevant returns non-zero when the server did not exit cleanly, which is reported but
    // does not end the run.
    if (StopBrevant(b) != 0) std::printf("  ** brevant did not exit cleanly on SIGTERM **\n");
  }
}

// ---- 4. Apply ----

void Applies(const Settings& s, const Brevant& b) {
  // The session reads through the Firebird server, so the direct inserts and the apply write into
  // the same database.
  auto c = Session(b.port, kSelect);
  // Reads one row, whose field list supplies the column names and whose values serve as the model
  // for every generated row.
  json head = c->Read("dspComQuery", json::object(), std::nullopt, 1);
  c->Call("TServerMethods1.SetSQL", {"dtComQuery", kSelect, "ORDERCODE", "TBORDER"});
  const json& fields = head["fields"];
  const json& model = head["rows"][0];
  std::vector<std::string> names;
  for (const json& f : fields) names.push_back(f["name"].get<std::string>());
  auto index = [&](const char* name) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) Fail(std::string("no field ") + name);
    return static_cast<std::size_t>(it - names.begin());
  };
  // Each index is the field's position in the Read's field list; a missing field ends the run.
  const std::size_t code = index("ORDERCODE"), copies = index("ORDERPRODUCTCOUNT"),
                    total = index("TOTALPRICE"), tel = index("ORDERTEL");
  // The generated insert writes the fields that are not null; so do the direct inserts.
  std::vector<std::size_t> written;
  // Only fields that are non-null in the model row are bound; the generated rows keep the model's
  // nulls.
  for (std::size_t f = 0; f < names.size(); ++f)
    if (!model[f].is_null()) written.push_back(f);

  // Rows like the model with their own codes, counts, amounts and phones.
  auto make_rows = [&](const std::string& prefix) {
    // For example, prefix "PBD0" and i = 12345 give code "PBD00012345", count 146, total
    // "3445.2345" (100 + 12345 % 9000, then 12345 % 10000) and phone "13900012345".
    json rows = json::array();
    for (int i = 0; i < kInserted; ++i) {
      json row = model;
      char text[32];
      std::snprintf(text, sizeof text, "%s%07d", prefix.c_str(), i);
      row[code] = text;
      row[copies] = 1 + i % 200;
      std::snprintf(text, sizeof text, "%d.%04d", 100 + i % 9000, i % 10000);
      row[total] = text;
      std::snprintf(text, sizeof text, "139%08d", i);
      row[tel] = text;
      rows.push_back(std::move(row));
    }
    return rows;
  };

  // A separate attachment with crypt off, used for the direct inserts and for the counts and
  // deletes between runs.
  Direct direct(Database(s.host, s.port), s.password, "WireCrypt = Disabled");
  const std::string count_sql =
      "SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM TBORDER WHERE ORDERCODE STARTING WITH 'PB'";
  // Every generated code starts with "PB" ("PBD..." or "PBB..."), so one prefix delete removes the
  // rows of both kinds of run.
  auto clean = [&] {
    direct.Execute("DELETE FROM TBORDER WHERE ORDERCODE STARTING WITH 'PB'");
    direct.Text(count_sql);  // reading the deleted versions collects them
  };
  // The count comes back as text through Text's VARCHAR rewrite, so it is compared as a string.
  auto expect = [&](int n, const char* who) {
    std::string got = direct.Text(count_sql);
    if (got != std::to_string(n))
      Fail(std::string(who) + " left " + got + " rows, not " + std::to_string(n));
  };

  std::printf(
      "\n4. Apply of one delta of %d inserted orders (fields from a Read of one row; %zu of\n"
      "   %zu fields non-null) through dspComQuery (SetSQL with key field ORDERCODE, update\n"
      "   table TBORDER), against prepared inserts of the same rows in one transaction\n"
      "   through the client interface (wire crypt off), each value bound in its column's\n"
      "   type. Both start from the rows as JSON values. Medians of %d rounds; the rows are\n"
      "   deleted between runs. The second direct line also asks each insert's row count,\n"
      "   as an apply must to tell a change that found no row.\n",
      kInserted, written.size(), names.size(), s.rounds);
  const Watched w{b.pid, s.firebird_pid};
  // Removes any "PB" rows left in the table before the first timed run.
  clean();
  std::vector<Series> all = {{"direct prepared inserts"},
                             {"direct prepared inserts, row count each"},
                             {"brevant Apply (dspComQuery)"}};
  for (int r = 0; r < s.rounds; ++r) {
    // The bool indexes the series directly: false is the plain line and true is the line that
    // checks each row count.
    for (bool count_rows : {false, true}) {
      json rows = make_rows("PBD" + std::to_string(r));
      all[count_rows].Time(w, [&] { direct.Insert("TBORDER", names, written, rows, count_rows); });
      expect(kInserted, "the direct inserts");
      clean();
    }
    // The delta carries the field list from the Read and one "insert" change per generated row,
    // holding its values in field order.
    json delta{{"fields", fields}, {"changes", json::array()}};
    for (json& row : make_rows("PBB" + std::to_string(r)))
      delta["changes"].push_back({{"type", "insert"}, {"values", std::move(row)}});
    json answer;
    all[2].Time(w, [&] { answer = c->Apply("dspComQuery", delta); });
    // Any rejected row ends the run, showing at most 500 characters of the answer.
    if (answer["errorCount"] != 0) Fail("apply rejected rows: " + answer.dump().substr(0, 500));
    expect(kInserted, "the apply");
    clean();
  }
  PrintTable(all, 0, Extra::kCpu);
}

}  // namespace

// Flags and section names may come in any order. An unknown argument prints the usage and returns
// 2.
int main(int argc, char** argv) {
  Settings s;
  std::set<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // atoi turns non-numeric text into 0.
    if (arg == "--orders" && i + 1 < argc) {
      s.orders = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      s.rounds = std::atoi(argv[++i]);
    } else if (arg == "reads" || arg == "memory" || arg == "apply" || arg == "tls") {
      chosen.insert(arg);
    } else {
      std::fprintf(stderr, "usage: %s [--orders N] [--rounds R] [reads] [memory] [apply] [tls]\n",
                   argv[0]);
      return 2;
    }
  }
  // With no section named, every section runs; otherwise only those named.
  auto run = [&](const char* name) { return chosen.empty() || chosen.count(name) > 0; };
  const char* server = std::getenv("VELKARO_FB_SERVER");
  const char* password = std::getenv("VELKARO_FB_PASSWORD");
  const char* data = std::getenv("VELKARO_FB_DATA");
  if (!server || !password || !data)
    Fail(
        "VELKARO_FB_SERVER, VELKARO_FB_PASSWORD and VELKARO_FB_DATA must name a Firebird "
        "server (bash bench/run.sh provider starts one)");
  s.server = server;
  s.password = password;
  s.data = data;
  std::size_t slash = s.server.find('/');
  if (slash == std::string::npos) Fail("VELKARO_FB_SERVER must be host/port");
  s.host = s.server.substr(0, slash);
  s.port = std::atoi(s.server.c_str() + slash + 1);
  // Optional: without VELKARO_FB_PID, the Firebird CPU column reads 0.
  if (const char* pid = std::getenv("VELKARO_FB_PID")) s.firebird_pid = std::atoi(pid);
  ::signal(SIGPIPE, SIG_IGN);

  // Reports how busy the machine was just before the start, alongside the results.
  std::printf("%u CPUs, %.0f%% busy with other work in the second before the start\n",
              std::thread::hardware_concurrency(), BusyPercent());
  try {
    // The database is removed, then generated again with the requested number of orders. The
    // generator's exit status must be 0.
    fs::remove(s.data / kFile);
    auto t = Clock::now();
    std::string command = std::string(BREVANT_TERMDB) + " --term 142 --demo --orders " +
                          std::to_string(s.orders) + " --folder '" + s.data.string() +
                          "' >/dev/null";
    if (std::system(command.c_str()) != 0) Fail("brevant-termdb failed");
    std::printf("Firebird server %s; term database with %d orders made in %.0f s\n",
                s.server.c_str(), s.orders, Seconds(t));

    // `b` opens term databases from the Firebird server; `local` has no such lines and gets its
    // own copy of the file under its data folder.
    Brevant b = StartBrevant(BrevantIni(s));
    Brevant local = StartBrevant();
    fs::create_directories(local.folder + "/data");
    fs::copy_file(s.data / kFile, local.folder + "/data/" + kFile);
    // `local` serves only the full reads and is stopped right after them; `b` serves the apply too
    // and is stopped last.
    if (run("reads")) FullReads(s, b, local);
    if (StopBrevant(local) != 0) std::printf("  ** brevant did not exit cleanly on SIGTERM **\n");
    if (run("memory")) Memory(s);
    if (run("apply")) Applies(s, b);
    if (run("tls")) TlsReads(s);
    if (StopBrevant(b) != 0) std::printf("  ** brevant did not exit cleanly on SIGTERM **\n");
  } catch (const Firebird::FbException& e) {
    // Firebird errors are turned into their formatted status text before the run ends.
    Fail("Firebird: " + FirebirdMessage(e));
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
