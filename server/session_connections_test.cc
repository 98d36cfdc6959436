// Tests of the session's connections and database methods on real term databases: embedded,
// and through the loopback server when VELKARO_FB_SERVER names one.
#include "server/session_connections.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "db/error.h"
#include "db/testing.h"
#include "remote/log.h"
#include "tools/termdb/termdb.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;

// The term names clients use; SetUpTestSuite creates their files as QUARTZMEADOW142.fdb and
// QUARTZMEADOW151.fdb, which the DatabaseName and error-text checks below expect.
constexpr const char* kTerm142 = "2014-2015学年第2学期";
constexpr const char* kTerm151 = "2015-2016学年第1学期";

// A program folder with data/QUARTZMEADOW142.fdb and data/QUARTZMEADOW151.fdb, shared by the
// tests of the suite; the working folder is the program folder.
class SessionTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The loop pairs term 2 with year 14 and term 1 with year 15, so only
  // the two files named by kTerm142 and kTerm151 exist. Every test shares them, so a test that
  // adds rows deletes them or leaves them uncommitted to be rolled back.
  static void SetUpTestSuite() {
    db::testing::PrepareEngineForTests();
    folder_ = new db::testing::TempFolder();
    fs::create_directories(folder_->Path() / "bin" / "data");
    for (int term : {2, 1}) {
      int year = term == 2 ? 14 : 15;
      termdb::CreateTermDatabase(
          (folder_->Path() / "bin" / "data" / termdb::TermFileName(year, term)).string(),
          db::testing::TestParams());
    }
  }
  static void TearDownTestSuite() { delete folder_; }

  // Both paths lie in the shared folder's bin, so sessions built from this location find their
  // term files under bin/data, as the first test's DatabaseName check shows.
  static TermLocation Location() {
    TermLocation location;
    location.program_file = folder_->Path() / "bin" / "brevant";
    location.working_folder = folder_->Path() / "bin";
    return location;
  }

  // Runs `sql` in the connection's update transaction and commits unless told not to.
  static void Write(TSessionConnections& s, const std::string& connection, const std::string& sql,
                    bool commit = true) {
    // Starts the update transaction on demand, opening the connection if needed. With commit false
    // the transaction stays active; the rollback tests rely on that.
    db::TransactionSlot& slot = s.UpdateTransaction(s.Connection(connection));
    db::Transaction& tr = slot.Start();
    db::Statement statement(tr, sql);
    statement.Execute(tr);
    if (commit) slot.Commit();
  }

  // Reads one value in the connection's kept read transaction.
  static std::string Read(TSessionConnections& s, const std::string& connection,
                          const std::string& sql) {
    // The read transaction is kept: Start reuses it while it is active, so repeated reads share
    // one transaction.
    db::Transaction& tr = s.ReadTransaction(s.Connection(connection)).Start();
    db::Statement statement(tr, sql);
    db::Cursor cursor = statement.Open(tr);
    // EXPECT rather than ASSERT because the helper returns a value; on failure the test still goes
    // on and reads column 0.
    EXPECT_TRUE(cursor.Next());
    return cursor.Text(0);
  }

  // A new term database has no announcements, so a fresh count is "0".
  static std::string Count(TSessionConnections& s, const std::string& connection) {
    return Read(s, connection, "SELECT COUNT(*) FROM TBANNOUNCEMENT");
  }

  // Set in SetUpTestSuite and deleted in TearDownTestSuite, so the folder lives as long as the
  // suite.
  static db::testing::TempFolder* folder_;
};

db::testing::TempFolder* SessionTest::folder_ = nullptr;

TEST_F(SessionTest, ListsTermsAndReadsTheServerTime) {
  TSessionConnections session(Location());
  // Listing needs no open connection; the names come from the term files.
  nlohmann::json list = session.GetDBList();
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> names = list.get<std::vector<std::string>>();
  // Sorted because the comparison must not depend on the order GetDBList returns.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kTerm142, kTerm151}));

  // Before SetDB, DBCon has no term database, so the on-demand open fails and the connection stays
  // closed.
  EXPECT_THROW(session.GetServerTime(), db::Error);  // no term database chosen yet
  EXPECT_FALSE(session.DBCon().Connected());
  session.SetDB("dbcon", kTerm142);  // connection names in any case
  EXPECT_TRUE(session.DBCon().Connected());
  EXPECT_EQ(session.DBCon().DatabaseName(),
            (folder_->Path() / "bin" / "data" / "QUARTZMEADOW142.fdb").string());
  // The timestamp text carries four fractional digits, e.g. "2015-03-01T08:30:00.1234".
  EXPECT_TRUE(std::regex_match(session.GetServerTime().ToString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{4})")));
}

TEST_F(SessionTest, EachConnectionReadsOnlyItsOwnTermDatabase) {
  TSessionConnections session(Location());
  session.SetDB("DBCon2", kTerm151);
  // DBCon2 reads its own term; DBCon was never given one, so reading through it throws and leaves
  // it unconnected.
  EXPECT_EQ(Count(session, "DBCon2"), "0");
  EXPECT_THROW(Count(session, "DBCon"), db::Error);
  EXPECT_FALSE(session.DBCon().Connected());

  // A second session checks the mirror case: only DBCon chosen.
  TSessionConnections other(Location());
  other.SetDB("DBCon", kTerm142);
  EXPECT_THROW(Count(other, "DBCon2"), db::Error);
  EXPECT_EQ(Count(other, "DBCon"), "0");
}

TEST_F(SessionTest, ReopensOnDemandAndSeesOtherSessionsCommits) {
  TSessionConnections reader(Location());
  TSessionConnections writer(Location());
  reader.SetDB("DBCon", kTerm142);
  writer.SetDB("DBCon", kTerm142);
  std::string before = Count(reader, "DBCon");
  Write(writer, "DBCon", "INSERT INTO TBANNOUNCEMENT (ANNOUNCEMENTCODE) VALUES ('seen')");
  // The reader's transaction is not restarted, yet it sees the writer's commit because trRead is
  // read_committed.
  EXPECT_EQ(std::stoi(Count(reader, "DBCon")), std::stoi(before) + 1);  // same kept read

  reader.SetDBClose("DBCon");
  EXPECT_FALSE(reader.DBCon().Connected());
  // After SetDBClose the next read opens the connection again under the name SetDB chose.
  EXPECT_EQ(std::stoi(Count(reader, "DBCon")), std::stoi(before) + 1);  // reopened
  EXPECT_TRUE(reader.DBCon().Connected());
  // Removes the row again so the shared database keeps its count for other tests.
  Write(writer, "DBCon", "DELETE FROM TBANNOUNCEMENT WHERE ANNOUNCEMENTCODE = 'seen'");
}

TEST_F(SessionTest, ChoosingAgainOrEndingTheSessionRollsBack) {
  TSessionConnections observer(Location());
  observer.SetDB("DBCon", kTerm142);
  observer.SetDB("DBCon2", kTerm151);
  std::string before = Count(observer, "DBCon");
  {
    TSessionConnections session(Location());
    session.SetDB("DBCon", kTerm142);
    // Left uncommitted so the next SetDB must roll it back; the count staying at `before` shows it
    // did.
    Write(session, "DBCon", "INSERT INTO TBANNOUNCEMENT (ANNOUNCEMENTCODE) VALUES ('a')", false);
    session.SetDB("DBCon", kTerm142);  // the second call rolls back and reconnects
    EXPECT_FALSE(session.trWrite().Active());
    EXPECT_EQ(Count(session, "DBCon"), before);

    // Rows 'b' and 'c' stay uncommitted on both connections, so CloseAll has to roll back two
    // transactions.
    Write(session, "DBCon", "INSERT INTO TBANNOUNCEMENT (ANNOUNCEMENTCODE) VALUES ('b')", false);
    session.SetDB("DBCon2", kTerm151);
    Write(session, "DBCon2", "INSERT INTO TBANNOUNCEMENT (ANNOUNCEMENTCODE) VALUES ('c')", false);
    std::vector<std::string> closed;
    session.DBCon().OnClosing([&](db::Connection& c) { closed.push_back(c.Name()); });
    session.DBCon2().OnClosing([&](db::Connection& c) { closed.push_back(c.Name()); });
    session.CloseAll();  // what the session end does
    // The close hooks record the order: DBCon2 first, then DBCon.
    EXPECT_EQ(closed, (std::vector<std::string>{"DBCon2", "DBCon"}));
  }
  // The observer, a separate session, sees none of 'a', 'b' or 'c'.
  EXPECT_EQ(Count(observer, "DBCon"), before);
  EXPECT_EQ(Count(observer, "DBCon2"), "0");
}

TEST_F(SessionTest, BadNamesChangeNothing) {
  TSessionConnections session(Location());
  // A connection that was never opened is left alone; no error.
  session.SetDBClose("DBCon2");  // never opened: nothing happens
  session.SetDB("DBCon", kTerm142);
  std::string name = session.DBCon().DatabaseName();

  // Each bad name below is refused before anything changes; the next two checks confirm DBCon is
  // still open on the same file.
  EXPECT_THROW(session.SetDB("DBCon3", kTerm151), UnknownConnectionError);
  EXPECT_THROW(session.SetDBClose("trRead"), UnknownConnectionError);
  // A term name containing ".." raises TermNameError, not a database error.
  EXPECT_THROW(session.SetDB("DBCon", "20/../../etc/passwd"), TermNameError);
  EXPECT_TRUE(session.DBCon().Connected());
  EXPECT_EQ(session.DBCon().DatabaseName(), name);

  // A term that has no file: the database error goes back and the connection stays closed
  // under the new name.
  try {
    // No file exists for this term. The error text names the bare file, not the server's folders,
    // and DBCon keeps the new name while closed.
    session.SetDB("DBCon", "2013-2014学年第1学期");
    FAIL();
  } catch (const db::Error& e) {
    EXPECT_NE(std::string(e.what()).find("QUARTZMEADOW131.fdb"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(session.DBCon().Connected());
  EXPECT_NE(session.DBCon().DatabaseName(), name);
}

TEST_F(SessionTest, SubfolderTermsAreListedButOpenedFromTheDataFolder) {
  fs::path sub = folder_->Path() / "bin" / "data" / "archive";
  fs::create_directories(sub);
  // A term file in a subfolder of data, created only for this test.
  termdb::CreateTermDatabase((sub / termdb::TermFileName(13, 2)).string(),
                             db::testing::TestParams());
  TSessionConnections session(Location());
  std::vector<std::string> names = session.GetDBList().get<std::vector<std::string>>();
  // Removed right after listing, so later tests never see the extra term.
  fs::remove_all(sub);
  EXPECT_NE(std::find(names.begin(), names.end(), "2013-2014学年第2学期"), names.end());
  // Listed, but SetDB looks for the file directly in data, so the open fails with db::Error.
  EXPECT_THROW(session.SetDB("DBCon", "2013-2014学年第2学期"), db::Error);
}

// The call timeout comes from the configuration file, for both connections; a bad value counts
// as the default and is logged once however many sessions read it.
TEST(SessionSettings, CallTimeoutComesFromTheConfigurationFile) {
  db::testing::TempFolder folder;
  fs::create_directories(folder.Path() / "bin");
  TermLocation location;
  location.program_file = folder.Path() / "bin" / "brevant";
  location.working_folder = folder.Path() / "bin";
  std::vector<std::string> logged;
  remote::SetLogObserver([&](std::string_view line) { logged.emplace_back(line); });
  struct Case {
    const char* ini;
    int seconds;
    bool logs;
  } cases[] = {
      {"", 60, false},
      {"[DBCon]\nCallTimeout = 5\n", 5, false},
      {"[DBCon]\nCallTimeout = 0\n", 0, false},
      {"[DBCon]\nCallTimeout = soon\n", 60, true},
      {"[DBCon]\nCallTimeout = -3\n", 60, true},
      {"[DBCon]\nCallTimeout = 1.5\n", 60, true},
      {"[DBCon]\nCallTimeout = 99999999999\n", 60, true},
  };
  for (const Case& c : cases) {
    // Rewritten before each case; each session reads it in its constructor.
    std::ofstream(folder.Path() / "bin" / "brevant.ini") << c.ini;
    logged.clear();
    // Two sessions per case: the set of logged texts lives for the whole process, so the second
    // session logs nothing new and the count stays 1.
    for (int session_number = 0; session_number < 2; ++session_number) {
      TSessionConnections session(location);
      EXPECT_EQ(session.DBCon().CallTimeout().count(), c.seconds) << c.ini;
      EXPECT_EQ(session.DBCon2().CallTimeout().count(), c.seconds) << c.ini;
    }
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) {
                              return line.find("CallTimeout") != std::string::npos;
                            }),
              c.logs ? 1 : 0)
        << c.ini;
  }
  // Cleared so later log lines do not reach the `logged` vector after it is destroyed.
  remote::SetLogObserver(nullptr);
}

// The remote form: RemoteServer names the loopback server, which resolves the bare file name
// in its own term folder.
TEST(SessionRemote, ConnectsToTheConfiguredServer) {
  std::optional<std::string> server = db::testing::LoopbackServer();
  // Skipped, not failed, when no loopback server is configured.
  if (!server) GTEST_SKIP() << "VELKARO_FB_SERVER not set: start scripts/firebird-server.sh";
  db::testing::PrepareEngineForTests();
  db::testing::TempFolder folder;
  fs::create_directories(folder.Path() / "bin");
  std::ofstream(folder.Path() / "bin" / "brevant.ini")
      << "[DBCon]\nRemoteServer = " << *server
      << "\nPassword = " << db::testing::LoopbackPassword() << "\n";
  TermLocation location;
  location.program_file = folder.Path() / "bin" / "brevant";
  location.working_folder = folder.Path() / "bin";

  std::string file = termdb::TermFileName(98, 1);
  std::error_code ignored;
  // Any file left from an earlier run is removed, so the create below starts clean.
  fs::remove(db::testing::LoopbackDataFolder() / file, ignored);
  // Created through the server as "server:file"; the server resolves the bare name in its own term
  // folder.
  termdb::CreateTermDatabase(*server + ":" + file, db::testing::TestParams());

  TSessionConnections session(location);
  session.SetDB("DBCon", "2098-2099学年第1学期");
  // In the remote form the database name is the server and the bare file name, with no local
  // folder.
  EXPECT_EQ(session.DBCon().DatabaseName(), *server + ":QUARTZMEADOW981.fdb");
  EXPECT_GE(session.GetServerTime().year, 2024);
  session.CloseAll();
  // Removes the database file again, ignoring a missing file.
  fs::remove(db::testing::LoopbackDataFolder() / file, ignored);
}

}  // namespace
}  // namespace brevant
