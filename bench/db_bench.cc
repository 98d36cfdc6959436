// Term-database layer benchmark: SetDB attach time (embedded, and remote when
// VELKARO_FB_SERVER names a loopback server), and a full fetch of the demo orders through
// the layer against a minimal fetch of the same SELECT written directly on the Firebird client
// interface, in the same run. Single-threaded.
//
//   db_bench [--orders N] [--rounds R]
#include <firebird/Interface.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/statement.h"
#include "db/testing.h"
#include "server/session_connections.h"
#include "tools/termdb/termdb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The layer's Statement and the direct prepare both use this one text, so both paths fetch the
// same rows and columns, and main can compare their row counts.
constexpr const char* kSelect = "SELECT * FROM TBORDER";

// Sorts a copy and returns the element at size/2. For an even count that is the upper of the two
// middle values: 3,1,4,2 sorts to 1,2,3,4 and gives 3. At least one value is needed.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Returns the wall time of one call on the steady clock, in fractional milliseconds.
double TimeMs(const std::function<void()>& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The layer: prepare, open in the kept read transaction, step through every row.
long FetchThroughLayer(brevant::TSessionConnections& session, bool decode) {
  // Start() on the session's read slot supplies the transaction that both the statement and its
  // cursor use.
  db::Transaction& tr = session.trRead().Start();
  db::Statement statement(tr, kSelect);
  db::Cursor cursor = statement.Open(tr);
  long rows = 0;
  size_t bytes = 0;
  // The column count is read once from the prepared statement. With decode false the loop only
  // steps through rows, so one timing covers fetching alone and the other adds fetching every
  // value as text.
  const size_t fields = statement.Fields().size();
  while (cursor.Next()) {
    ++rows;
    if (decode) {
      // Summing the text lengths gives the decoded values a use that reaches the check below.
      for (size_t i = 0; i < fields; ++i) bytes += cursor.Text(i).size();
    }
  }
  if (bytes == 1) std::puts("");  // keeps the decoding from being optimised away
  return rows;
}

// The minimal direct fetch: the same statement on the client interface, rows into a buffer.
double TimeDirect(const std::string& database_name, long* rows) {
  // Attach and detach stay outside the measured part, as the layer's session stays open.
  using namespace Firebird;
  IMaster* master = fb_get_master_interface();
  ThrowStatusWrapper status(master->getStatus());
  IProvider* provider = master->getDispatcher();
  IUtil* util = master->getUtilInterface();
  // The attachment parameters carry the user name and the UTF8 character set only.
  IXpbBuilder* dpb = util->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&status, isc_dpb_user_name, "sysdba");
  dpb->insertString(&status, isc_dpb_lc_ctype, "UTF8");
  IAttachment* attachment = provider->attachDatabase(&status, database_name.c_str(),
                                                     dpb->getBufferLength(&status),
                                                     dpb->getBuffer(&status));
  // The transaction is read-only, no-wait and read committed with record versions.
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_nowait,
                               isc_tpb_rec_version, isc_tpb_read_committed};
  ITransaction* tr = attachment->startTransaction(&status, sizeof tpb, tpb);
  *rows = 0;
  // Only the prepare, open, fetch and release steps are timed. The transaction starts before this
  // block and commits after it.
  double ms = TimeMs([&] {
    // The statement is prepared in dialect 3, and its metadata is asked for along with the
    // prepare.
    IStatement* statement = attachment->prepare(&status, tr, 0, kSelect, 3,
                                                IStatement::PREPARE_PREFETCH_METADATA);
    IMessageMetadata* meta = statement->getOutputMetadata(&status);
    // The buffer is sized from the statement's own output message length, so each fetchNext writes
    // a whole row into it unconverted. Rows are only counted, never read.
    std::vector<unsigned char> buffer(meta->getMessageLength(&status));
    IResultSet* cursor = statement->openCursor(&status, tr, nullptr, nullptr, meta, 0);
    while (cursor->fetchNext(&status, buffer.data()) == IStatus::RESULT_OK) ++*rows;
    cursor->close(&status);
    meta->release();
    statement->free(&status);
  });
  // Everything opened above is closed in reverse order: transaction, attachment, parameter
  // builder, provider, status.
  tr->commit(&status);
  attachment->detach(&status);
  dpb->dispose();
  provider->release();
  status.dispose();
  return ms;
}

// Every round calls SetDB on the same session object with alias DBCon and the given term. The
// median of the rounds is returned.
double AttachMs(const brevant::TermLocation& location, const std::string& term, int rounds) {
  brevant::TSessionConnections session(location);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    times.push_back(TimeMs([&] { session.SetDB("DBCon", term); }));
  }
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults are 100000 orders and 7 rounds. Attach timing uses three times the rounds, 21 by
  // default.
  int orders = 100000;
  int rounds = 7;
  // Arguments are read in pairs. An unknown flag skips its value, a trailing flag with no value is
  // ignored, and atoi turns non-numeric text into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--orders") == 0) orders = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  try {
    db::testing::PrepareEngineForTests();
    db::testing::TempFolder folder;
    // The program location handed to the session points into bin, and the term database file goes
    // in bin/data below it.
    fs::create_directories(folder.Path() / "bin" / "data");
    brevant::TermLocation location;
    location.program_file = folder.Path() / "bin" / "brevant";
    location.working_folder = folder.Path() / "bin";
    const std::string term = "2014-2015学年第2学期";
    const std::string name = (folder.Path() / "bin" / "data" / "QUARTZMEADOW142.fdb").string();

    // Creating the database and filling it with demo orders are timed together, using a separate
    // fill connection.
    double fill_ms = TimeMs([&] {
      termdb::CreateTermDatabase(name, db::testing::TestParams());
      db::Connection connection("fill");
      connection.SetDatabaseName(name);
      connection.SetParams(db::testing::TestParams());
      termdb::FillDemoData(connection, termdb::DemoSize{orders, 8});
    });
    std::printf("demo term database with %d orders made in %.0f ms\n", orders, fill_ms);

    std::printf("SetDB attach, embedded: median %.2f ms (%d rounds)\n",
                AttachMs(location, term, rounds * 3), rounds * 3);
    // The remote case runs only when LoopbackServer yields a value. It writes an ini file with a
    // [DBCon] section naming the server and password into a second program folder, and copies the
    // location with only program_file changed.
    if (auto server = db::testing::LoopbackServer()) {
      db::testing::TempFolder remote_folder;
      fs::create_directories(remote_folder.Path() / "bin");
      std::ofstream(remote_folder.Path() / "bin" / "brevant.ini")
          << "[DBCon]\nRemoteServer = " << *server
          << "\nPassword = " << db::testing::LoopbackPassword() << "\n";
      brevant::TermLocation remote = location;
      remote.program_file = remote_folder.Path() / "bin" / "brevant";
      std::error_code ignored;
      // Any leftover file of this name in the server's data folder is removed first, errors
      // ignored, so the create never meets an existing file. It is removed again afterwards.
      fs::remove(db::testing::LoopbackDataFolder() / "QUARTZMEADOW971.fdb", ignored);
      termdb::CreateTermDatabase(*server + ":QUARTZMEADOW971.fdb", db::testing::TestParams());
      std::printf("SetDB attach, remote (%s): median %.2f ms (%d rounds)\n", server->c_str(),
                  AttachMs(remote, "2097-2098学年第1学期", rounds * 3), rounds * 3);
      fs::remove(db::testing::LoopbackDataFolder() / "QUARTZMEADOW971.fdb", ignored);
    } else {
      std::printf("SetDB attach, remote: skipped (VELKARO_FB_SERVER not set)\n");
    }

    // One session serves every fetch round. The untimed first fetch reads every page once before
    // the timed rounds begin.
    brevant::TSessionConnections session(location);
    session.SetDB("DBCon", term);
    FetchThroughLayer(session, false);  // warm the page cache
    std::vector<double> layer, layer_decoded, direct;
    long rows_layer = 0, rows_direct = 0;
    // Each round runs direct, then layer, then decoded layer. Only the row counts of the last
    // round are kept for the check below.
    for (int r = 0; r < rounds; ++r) {
      direct.push_back(TimeDirect(name, &rows_direct));
      layer.push_back(TimeMs([&] { rows_layer = FetchThroughLayer(session, false); }));
      layer_decoded.push_back(TimeMs([&] { FetchThroughLayer(session, true); }));
    }
    if (rows_layer != rows_direct) {
      std::fprintf(stderr, "row counts differ: %ld and %ld\n", rows_layer, rows_direct);
      return 1;
    }
    double d = Median(direct), l = Median(layer), ld = Median(layer_decoded);
    std::printf("full fetch of %ld orders, medians of %d rounds:\n", rows_layer, rounds);
    std::printf("  direct client interface      %8.1f ms\n", d);
    // The ratio is layer time over direct time. For example, 110 ms against 100 ms prints 1.100,
    // exactly at the target.
    std::printf("  through the layer            %8.1f ms   ratio %.3f (target <= 1.1)\n", l,
                l / d);
    std::printf("  through the layer, all text  %8.1f ms   ratio %.3f (every value decoded)\n",
                ld, ld / d);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "db_bench: %s\n", e.what());
    return 1;
  }
}
