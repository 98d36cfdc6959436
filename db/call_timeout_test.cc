// Tests of call timeouts and lost connections: a database server that stops answering or
// restarts (a proxy in front of the loopback server freezes or cuts the connection), and an
// embedded call that waits too long.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "db/connection.h"
#include "db/error.h"
#include "db/events.h"
#include "db/statement.h"
#include "db/tcp_proxy.h"
#include "db/testing.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Use = TransactionSlot::Use;

// A call cancelled by closing its connection ends this long after it started, at most: the
// call timeout of these tests (1 s), the grace after the polite cancel (2 s) and some slack.
constexpr double kAbortedWithin = 1 + 2 + 1.5;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::vector<std::string> kReadWords{"read", "nowait", "rec_version", "read_committed"};
const std::vector<std::string> kWriteWords{"write", "nowait", "concurrency"};

void ExpectTimedOut(const Error& e, bool connection_usable) {
  EXPECT_EQ(e.SqlState(), Connection::kTimeoutSqlState) << e.what();
  EXPECT_NE(std::string(e.what()).find("did not answer within 1 s"), std::string::npos) << e.what();
  EXPECT_EQ(e.ConnectionUsable(), connection_usable) << e.what();
}

std::vector<std::string> Values(TransactionSlot& slot) {
  Transaction& tr = slot.Start();
  Statement statement(tr, "select v from t order by k");
  Cursor cursor = statement.Open(tr);
  std::vector<std::string> values;
  while (cursor.Next()) values.push_back(cursor.Text(0));
  return values;
}

// A database on the loopback server with a table t (k, v) holding (1, 'one'), reached
// directly and through a proxy.
class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> server = testing::LoopbackServer();
    if (!server) GTEST_SKIP() << "VELKARO_FB_SERVER not set: start scripts/firebird-server.sh";
    testing::PrepareEngineForTests();
    file_ = "timeout-" + std::to_string(getpid()) + ".fdb";
    std::error_code ignored;
    std::filesystem::remove(testing::LoopbackDataFolder() / file_, ignored);
    direct_ = *server + ":" + file_;
    CreateDatabase(direct_, testing::TestParams());
    {
      Connection setup("setup");
      setup.SetDatabaseName(direct_);
      setup.SetParams(testing::TestParams());
      TransactionSlot& ddl = setup.AddTransaction("ddl", kWriteWords, Use::kPerApply);
      for (const char* sql : {"create table t (k integer not null primary key, v varchar(20))",
                              "insert into t values (1, 'one')"}) {
        ApplyScope scope(ddl);
        Statement(scope.Get(), sql).Execute(scope.Get());
        scope.Commit();
      }
    }
    std::string host;
    int port = 0;
    testing::SplitServer(*server, host, port);
    proxy_.emplace(host, port);
    proxied_ = "127.0.0.1/" + std::to_string(proxy_->Port()) + ":" + file_;
  }

  void TearDown() override {
    proxy_.reset();
    std::error_code ignored;
    if (!file_.empty()) std::filesystem::remove(testing::LoopbackDataFolder() / file_, ignored);
  }

  static void Configure(Connection& connection, const std::string& database_name) {
    connection.SetDatabaseName(database_name);
    connection.SetParams(testing::TestParams());
    connection.SetCallTimeout(1s);
  }

  std::string file_, direct_, proxied_;
  std::optional<testing::TcpProxy> proxy_;
};

TEST_F(ThroughProxy, AServerThatStopsAnsweringFailsCallsInTimeAndIsReconnectedLater) {
  Connection con("DBCon");
  Configure(con, proxied_);
  TransactionSlot& read = con.AddTransaction("trRead", kReadWords, Use::kKeptRead);
  int closings = 0;
  con.OnClosing([&](Connection&) { ++closings; });
  EXPECT_GE(ServerTime(read.Start()).year, 2024);

  proxy_->Freeze();
  Clock::time_point start = Clock::now();
  std::future<void> frozen = std::async(std::launch::async, [&] { ServerTime(read.Start()); });
  // Meanwhile a connection that does not pass the proxy is not held up.
  Connection other("DBCon2");
  Configure(other, direct_);
  TransactionSlot& other_read = other.AddTransaction("trRead2", kReadWords, Use::kKeptRead);
  Clock::time_point other_start = Clock::now();
  EXPECT_GE(ServerTime(other_read.Start()).year, 2024);
  EXPECT_LT(SecondsSince(other_start), 0.9);
  try {
    frozen.get();
    FAIL() << "a call to a frozen server returned";
  } catch (const Error& e) {
    ExpectTimedOut(e, false);
  }
  EXPECT_GE(SecondsSince(start), 1.0);
  EXPECT_LT(SecondsSince(start), kAbortedWithin);
  EXPECT_TRUE(con.Lost());

  // Reconnecting is bounded too: the attach is given up after the call timeout.
  start = Clock::now();
  try {
    read.Start();
    FAIL() << "attached to a frozen server";
  } catch (const Error& e) {
    ExpectTimedOut(e, false);
  }
  EXPECT_LT(SecondsSince(start), 1.9);
  EXPECT_FALSE(con.Connected());
  EXPECT_EQ(closings, 1);

  proxy_->Thaw();
  EXPECT_GE(ServerTime(read.Start()).year, 2024);
  EXPECT_FALSE(con.Lost());
}

// Closing rolls back, drops the event registration and frees statements; on a server that
// stopped answering, all of it together takes about one call timeout and the grace.
TEST_F(ThroughProxy, ClosingOnAFrozenServerEndsInTime) {
  Connection con("DBCon");
  Configure(con, proxied_);
  TransactionSlot& read = con.AddTransaction("trRead", kReadWords, Use::kKeptRead);
  EventAlerter alerter(con, {"SMS_Rev"}, nullptr);
  std::optional<Statement> statement;
  std::optional<Cursor> cursor;
  con.OnClosing([&](Connection&) {
    cursor.reset();
    statement.reset();
  });
  Transaction& tr = read.Start();
  ASSERT_TRUE(alerter.Registered());
  statement.emplace(tr, "select k from t");
  cursor.emplace(statement->Open(tr));

  proxy_->Freeze();
  Clock::time_point start = Clock::now();
  con.Close();
  EXPECT_LT(SecondsSince(start), kAbortedWithin);
  EXPECT_FALSE(con.Connected());
  EXPECT_FALSE(alerter.Registered());
  EXPECT_FALSE(cursor.has_value());

  proxy_->Thaw();
  EXPECT_EQ(Values(read), std::vector<std::string>{"one"});
  EXPECT_TRUE(alerter.Registered());
}

TEST_F(ThroughProxy, AConnectionCutByARestartFailsOnceAndIsOpenedAgain) {
  Connection con("DBCon");
  Configure(con, proxied_);
  TransactionSlot& read = con.AddTransaction("trRead", kReadWords, Use::kKeptRead);
  TransactionSlot& write = con.AddTransaction("trWrite", kWriteWords, Use::kPerApply);
  int closings = 0, openings = 0;
  con.OnOpened([&](Connection&) { ++openings; });
  con.OnClosing([&](Connection&) { ++closings; });
  EXPECT_EQ(Values(read), std::vector<std::string>{"one"});

  proxy_->Cut();
  try {
    Values(read);
    FAIL() << "a cut connection answered";
  } catch (const Error& e) {
    EXPECT_FALSE(e.ConnectionUsable()) << e.what();
  }
  EXPECT_TRUE(con.Lost());
  // The next start closes it, telling the close hooks, and opens it again.
  EXPECT_EQ(Values(read), std::vector<std::string>{"one"});
  EXPECT_EQ(closings, 1);
  EXPECT_EQ(openings, 2);
  EXPECT_FALSE(con.Lost());

  // A write cut off is never repeated behind the caller's back.
  {
    ApplyScope apply(write);
    Statement(apply.Get(), "insert into t values (2, 'two')").Execute(apply.Get());
    proxy_->Cut();
    EXPECT_THROW(apply.Commit(), Error);
    EXPECT_TRUE(con.Lost());
  }
  // While an apply holds its transaction, a lost connection stays as it is: starting another
  // transaction does not pull the apply's from under it.
  {
    EXPECT_EQ(Values(read), std::vector<std::string>{"one"});
    ApplyScope apply(write);
    Transaction& held = apply.Get();
    proxy_->Cut();
    EXPECT_THROW(Statement(held, "insert into t values (3, 'three')"), Error);
    ASSERT_TRUE(con.Lost());
    read.Start();
    EXPECT_TRUE(con.Lost());
    EXPECT_TRUE(write.Active());
    EXPECT_EQ(&apply.Get(), &held);
  }
  EXPECT_EQ(Values(read), std::vector<std::string>{"one"});
  EXPECT_FALSE(con.Lost());
}

// An embedded call that waits too long (here for a row another transaction holds) is
// cancelled politely: the caller gets the timeout and the attachment goes on.
TEST(CallTimeout, AWaitOverrunningItIsCancelledAndTheConnectionGoesOn) {
  testing::TempFolder folder;
  const std::string name = testing::CreateEmptyDatabase(folder.Path());
  auto configure = [&](Connection& connection) {
    connection.SetDatabaseName(name);
    connection.SetParams(testing::TestParams());
  };
  Connection setup("setup");
  configure(setup);
  TransactionSlot& ddl = setup.AddTransaction("ddl", kWriteWords, Use::kPerApply);
  for (const char* sql : {"create table t (k integer not null primary key, v varchar(20))",
                          "insert into t values (1, 'one')"}) {
    ApplyScope scope(ddl);
    Statement(scope.Get(), sql).Execute(scope.Get());
    scope.Commit();
  }
  // Holds the row, on a thread of its own, until told or for 10 s at most.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, done = false;
  std::thread holder([&] {
    ApplyScope scope(ddl);
    Statement(scope.Get(), "update t set v = 'held' where k = 1").Execute(scope.Get());
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }

  Connection con("DBCon");
  configure(con);
  con.SetCallTimeout(1s);
  TransactionSlot& waiting =
      con.AddTransaction("trWait", {"write", "wait", "concurrency"}, Use::kPerApply);
  {
    ApplyScope apply(waiting);
    Statement update(apply.Get(), "update t set v = 'mine' where k = 1");
    Clock::time_point start = Clock::now();
    try {
      update.Execute(apply.Get());
      ADD_FAILURE() << "the update did not wait";
    } catch (const Error& e) {
      ExpectTimedOut(e, true);
    }
    EXPECT_GE(SecondsSince(start), 1.0);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_FALSE(con.Lost());
    Statement select(apply.Get(), "select v from t where k = 1");
    Cursor cursor = select.Open(apply.Get());
    ASSERT_TRUE(cursor.Next());
    EXPECT_EQ(cursor.Text(0), "one");
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  }
  holder.join();
}

}  // namespace
}  // namespace db
