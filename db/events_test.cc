// Tests of event registration on real databases: embedded, and through the loopback server
// when VELKARO_FB_SERVER names one.
#include "db/events.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "db/statement.h"
#include "db/testing.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using Use = TransactionSlot::Use;

// Collects callbacks and lets the test wait for them.
class Received {
 public:
  void Add(const std::string& name, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[name] += count;
    ++calls_;
    changed_.notify_all();
  }
  // Waits until `calls` callbacks have come or the time is up; returns the counts.
  std::map<std::string, int> WaitFor(int calls, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return calls_ >= calls; });
    return counts_;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
  int calls_ = 0;
};

TEST(EventBlock, HoldsNamesAndCounts) {
  std::vector<unsigned char> block = BuildEventBlock({"ab", "c"});
  EXPECT_EQ(block, (std::vector<unsigned char>{1, 2, 'a', 'b', 0, 0, 0, 0, 1, 'c', 0, 0, 0, 0}));
  block[4] = 7;
  block[13] = 1;
  EXPECT_EQ(EventCounts(block), (std::vector<std::uint32_t>{7, 1 << 24}));
}

// Registers three names on `database_name` and checks what each posting delivers.
void ExpectCommittedPostingsWithTheirCounts(const std::string& database_name) {
  Connection con("DBCon");
  con.SetDatabaseName(database_name);
  con.SetParams(testing::TestParams());
  TransactionSlot& write = con.AddTransaction("trWrite", {"write", "nowait", "concurrency"},
                                              Use::kPerApply);
  auto post = [&](const std::string& body, bool commit) {
    ApplyScope scope(write);
    Statement statement(scope.Get(), "execute block as begin " + body + " end");
    statement.Execute(scope.Get());
    if (commit) scope.Commit();
  };

  Received received;
  EventListener listener(con, {"new_announce", "SMS_Rev", "SMS_Send"},
                         [&](const std::string& name, int count) { received.Add(name, count); });
  post("post_event 'SMS_Rev'; post_event 'SMS_Rev';", true);
  auto counts = received.WaitFor(1);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"SMS_Rev", 2}}));

  post("post_event 'new_announce';", false);  // rolled back: never arrives
  post("post_event 'sms_send';", true);        // names match with their case
  post("post_event 'SMS_Send';", true);
  counts = received.WaitFor(2);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"SMS_Rev", 2}, {"SMS_Send", 1}}));

  listener.Stop();
  int calls = received.Calls();
  post("post_event 'SMS_Send';", true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received.Calls(), calls);
}

TEST(EventListener, ReportsCommittedPostingsWithTheirCounts) {
  testing::TempFolder folder;
  ExpectCommittedPostingsWithTheirCounts(testing::CreateEmptyDatabase(folder.Path()));
}

// Over a server every delivery is followed by a new registration; later postings must still
// arrive.
TEST(EventListener, ReportsPostingsThroughTheServer) {
  std::optional<std::string> server = testing::LoopbackServer();
  if (!server) GTEST_SKIP() << "VELKARO_FB_SERVER not set: start scripts/firebird-server.sh";
  testing::PrepareEngineForTests();
  const std::string file = "events-" + std::to_string(getpid()) + ".fdb";
  std::error_code ignored;
  std::filesystem::remove(testing::LoopbackDataFolder() / file, ignored);
  CreateDatabase(*server + ":" + file, testing::TestParams());
  ExpectCommittedPostingsWithTheirCounts(*server + ":" + file);
  std::filesystem::remove(testing::LoopbackDataFolder() / file, ignored);
}

}  // namespace
}  // namespace db
