// Tests of connections and transactions on real embedded databases.
#include "db/connection.h"

#include <gtest/gtest.h>

#include <ibase.h>

#include <cstdlib>

#include "db/error.h"
#include "db/statement.h"
#include "db/testing.h"

namespace db {
namespace {

using Use = TransactionSlot::Use;

// Each expected block starts with the version byte and then follows the words' order. Swapping
// rec_version and read_committed swaps their bytes. "nowaiting" is rejected even though it begins
// with an item name.
TEST(BuildTpb, TakesWordsInOrderWithOrWithoutPrefix) {
  EXPECT_EQ(BuildTpb({"read", "nowait", "rec_version", "read_committed"}),
            (std::vector<unsigned char>{3, 8, 7, 17, 15}));
  EXPECT_EQ(BuildTpb({"write", "isc_tpb_nowait", "read_committed", "rec_version"}),
            (std::vector<unsigned char>{3, 9, 7, 15, 17}));
  EXPECT_EQ(BuildTpb({"write", "nowait", "concurrency"}),
            (std::vector<unsigned char>{3, 9, 7, 2}));
  EXPECT_THROW(BuildTpb({"write", "nowaiting"}), std::invalid_argument);
}

// The name is misspelled and the value looks like a password. Only the name may appear in the
// message.
TEST(BuildDpb, RejectsUnknownParameterWithoutShowingItsValue) {
  try {
    BuildDpb({"passwrd=secret-value"}, 3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos);
  }
}

// Two sessions' worth of connections on one database, with the read and write profiles the
// server uses.
class ConnectionTest : public ::testing::Test {
 protected:
  // The setup connection is destroyed when SetUp returns, closing it, so every test starts from a
  // committed table holding the single row (1, 'one').
  void SetUp() override {
    name_ = testing::CreateEmptyDatabase(folder_.Path());
    Connection setup("setup");
    Configure(setup);
    TransactionSlot& ddl = setup.AddTransaction("ddl", {"write", "nowait", "concurrency"},
                                                Use::kPerApply);
    Run(ddl, "create table t (k integer not null primary key, v varchar(20))");
    Run(ddl, "insert into t values (1, 'one')");
  }

  void Configure(Connection& connection) {
    connection.SetDatabaseName(name_);
    connection.SetParams(testing::TestParams());
  }

  // Each Run opens its own scope. When the slot is inactive, the statement is committed on its
  // own; inside a batch, it joins the batch.
  static void Run(TransactionSlot& slot, const std::string& sql) {
    ApplyScope scope(slot);
    Statement statement(scope.Get(), sql);
    statement.Execute(scope.Get());
    scope.Commit();
  }

  // The slot is left active when this returns. A kKeptRead slot therefore reuses the same
  // transaction on later calls, while a kPerApply slot stays started until it is committed, rolled
  // back or closed.
  static std::vector<std::string> Values(TransactionSlot& slot) {
    Transaction& tr = slot.Start();
    Statement statement(tr, "select v from t order by k");
    Cursor cursor = statement.Open(tr);
    std::vector<std::string> values;
    while (cursor.Next()) values.push_back(cursor.Text(0));
    return values;
  }

  testing::TempFolder folder_;
  std::string name_;
};

// The insert is never committed, so closing must roll it back, and the next Start reopens the
// connection.
TEST_F(ConnectionTest, OpensOnDemandAndClosingRollsBackActiveTransactions) {
  Connection con("DBCon");
  Configure(con);
  TransactionSlot& write = con.AddTransaction("trWrite", {"write", "nowait", "concurrency"},
                                              Use::kPerApply);
  EXPECT_FALSE(con.Connected());
  Transaction& tr = write.Start();  // opens the connection
  EXPECT_TRUE(con.Connected());
  Statement insert(tr, "insert into t values (2, 'two')");
  insert.Execute(tr);
  con.Close();
  EXPECT_FALSE(con.Connected());
  EXPECT_FALSE(write.Active());
  // Values starts the slot again, which reattaches the closed connection before reading.
  EXPECT_EQ(Values(write), std::vector<std::string>{"one"});  // reopened; the insert is gone
  con.Close();
  con.Close();  // closing a closed connection does nothing
}

// The unnamed connection fails before any attach. The missing file fails at the attach, and the
// "cannot open" context puts the file name into the text.
TEST_F(ConnectionTest, WithoutDatabaseNameOrWithMissingFileStaysClosed) {
  Connection unnamed("DBCon2");
  unnamed.SetParams(testing::TestParams());
  EXPECT_THROW(unnamed.Open(), Error);
  EXPECT_FALSE(unnamed.Connected());

  Connection missing("DBCon");
  missing.SetParams(testing::TestParams());
  missing.SetDatabaseName((folder_.Path() / "absent.fdb").string());
  try {
    missing.Open();
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("absent.fdb"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(missing.Connected());
}

// read_committed with rec_version lets the one kept transaction see rows committed later by
// another connection. Writing through it fails with isc_read_only_trans while the connection stays
// usable.
TEST_F(ConnectionTest, KeptReadTransactionSeesLaterCommitsButCannotWrite) {
  Connection reader("DBCon");
  Configure(reader);
  TransactionSlot& read = reader.AddTransaction(
      "trRead", {"read", "nowait", "rec_version", "read_committed"}, Use::kKeptRead);
  EXPECT_EQ(Values(read), std::vector<std::string>{"one"});

  Connection writer("DBCon");
  Configure(writer);
  TransactionSlot& write = writer.AddTransaction("trWrite", {"write", "nowait", "concurrency"},
                                                 Use::kPerApply);
  Run(write, "insert into t values (2, 'two')");

  // Comparing addresses shows that the second Values call did not start a new transaction.
  Transaction* kept = &read.Current();
  EXPECT_EQ(Values(read), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(&read.Current(), kept);  // the same transaction, not a new one

  try {
    Statement update(read.Current(), "update t set v = 'x'");
    update.Execute(read.Current());
    FAIL() << "write in a read-only transaction";
  } catch (const Error& e) {
    EXPECT_EQ(e.GdsCode(), isc_read_only_trans) << e.what();
    EXPECT_TRUE(e.ConnectionUsable());
  }
}

// The concurrency snapshot is taken when the scope starts. Connection b then commits an update to
// the same row, so a's update conflicts, and with nowait it fails at once with SQLSTATE 40001
// instead of waiting.
TEST_F(ConnectionTest, SnapshotUpdateOfConcurrentlyCommittedRowFailsAtOnce) {
  Connection a("DBCon");
  Configure(a);
  TransactionSlot& write_a = a.AddTransaction("trWrite", {"write", "nowait", "concurrency"},
                                              Use::kPerApply);
  Connection b("DBCon");
  Configure(b);
  TransactionSlot& write_b = b.AddTransaction("trWrite", {"write", "nowait", "concurrency"},
                                              Use::kPerApply);

  ApplyScope apply(write_a);  // snapshot taken here
  Run(write_b, "update t set v = 'changed' where k = 1");
  Statement update(apply.Get(), "update t set v = 'mine' where k = 1");
  try {
    update.Execute(apply.Get());
    FAIL() << "update conflict expected";
  } catch (const Error& e) {
    EXPECT_EQ(e.SqlState(), "40001") << e.what();
    EXPECT_TRUE(e.ConnectionUsable());
  }
}

TEST_F(ConnectionTest, ApplyScopeOwnsOnlyTheTransactionItStarted) {
  Connection con("DBCon");
  Configure(con);
  TransactionSlot& write = con.AddTransaction("trWrite", {"write", "nowait", "concurrency"},
                                              Use::kPerApply);
  {
    ApplyScope batch(write);
    {
      ApplyScope inner(write);  // joins the batch
      EXPECT_FALSE(inner.OwnsTransaction());
      Statement insert(inner.Get(), "insert into t values (3, 'three')");
      insert.Execute(inner.Get());
      // The inner scope does not own the transaction, so this Commit has no effect.
      inner.Commit();  // leaves the batch's transaction open
    }
    EXPECT_TRUE(write.Active());
  }  // the batch ends without commit
  EXPECT_FALSE(write.Active());
  EXPECT_EQ(Values(write), std::vector<std::string>{"one"});
}

// Another process (isql) can use the database file while this one holds it open: the engine
// runs in SuperClassic mode with the shared lock folder.
TEST_F(ConnectionTest, AnotherProcessCanOpenTheFileMeanwhile) {
  // The kept read transaction holds the file open while isql, as a separate process, inserts and
  // commits a row. std::system returning zero means the shell command succeeded, and the next read
  // then sees the new row.
  Connection con("DBCon");
  Configure(con);
  TransactionSlot& read = con.AddTransaction(
      "trRead", {"read", "nowait", "rec_version", "read_committed"}, Use::kKeptRead);
  ASSERT_EQ(Values(read).size(), 1u);
  std::string command = "echo \"insert into t values (9, 'isql'); commit;\" | isql-fb -q -user "
                        "sysdba '" + name_ + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Values(read), (std::vector<std::string>{"one", "isql"}));
}

}  // namespace
}  // namespace db
