// Tests of event registration on real databases: embedded, and through the loopback server
// when VELKARO_FB_SERVER names one.
#include "db/events.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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

// A second attachment that posts events in transactions of its own.
class Poster {
 public:
  explicit Poster(const std::string& database_name) : con_("poster") {
    con_.SetDatabaseName(database_name);
    con_.SetParams(testing::TestParams());
    write_ = &con_.AddTransaction("trWrite", {"write", "nowait", "concurrency"}, Use::kPerApply);
  }
  // Posts `name` `times` times in one transaction, committed or rolled back.
  void Post(const std::string& name, int times = 1, bool commit = true) {
    std::string body;
    for (int i = 0; i < times; ++i) body += "post_event '" + name + "'; ";
    ApplyScope scope(*write_);
    Statement statement(scope.Get(), "execute block as begin " + body + "end");
    statement.Execute(scope.Get());
    if (commit) scope.Commit();
  }

 private:
  Connection con_;
  TransactionSlot* write_ = nullptr;
};

// Tasks queued by an alerter's synchronizer, run when the test says so (a stand-in for a main
// thread that is busy).
class TaskQueue {
 public:
  EventAlerter::Synchronizer Synchronizer() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      tasks_.push_back(std::move(task));
      changed_.notify_all();
      return true;
    };
  }
  // Waits until a task is queued; false after the time is up.
  bool WaitForTask(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !tasks_.empty(); });
  }
  // Runs the oldest queued task on this thread.
  void RunOne() {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ASSERT_FALSE(tasks_.empty());
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  // Refuses new tasks and destroys the queued ones unrun, as a loop that ended.
  void Close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      dropped.swap(tasks_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;  // GUARDED_BY(mutex_)
  bool closed_ = false;                      // GUARDED_BY(mutex_)
};

const std::vector<std::string> kNames{"new_announce", "SMS_Rev", "SMS_Send"};

// Runs `close` on another thread; true when it returned within `limit`. A deadlock would
// hang the whole run, so after the limit the process stops with the failure printed.
bool ReturnsWithin(std::function<void()> close, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([close = std::move(close), done] {
    close();
    done->set_value();
  }).detach();
  if (returned.wait_for(limit) == std::future_status::ready) return true;
  std::fprintf(stderr, "FAILED: still waiting after %lld ms: deadlock\n",
               static_cast<long long>(limit.count()));
  std::abort();
}

// The registration follows the connection: each open starts from a new baseline, so postings
// while the connection was closed, and rolled-back ones, are never reported.
void ExpectRegistrationFollowsTheConnection(const std::string& database_name) {
  Connection con("DBCon");
  con.SetDatabaseName(database_name);
  con.SetParams(testing::TestParams());
  Poster poster(database_name);
  Received received;
  EventAlerter ea(con, kNames, nullptr);
  ea.OnEventAlert = [&](EventAlerter& sender, const std::string& name, int count) {
    EXPECT_EQ(&sender, &ea);
    received.Add(name, count);
  };
  EXPECT_FALSE(ea.Registered());
  poster.Post("new_announce");  // before any registration
  con.Open();
  EXPECT_TRUE(ea.Registered());
  poster.Post("SMS_Send", 1, false);
  poster.Post("new_announce");
  EXPECT_EQ(received.WaitFor(1), (std::map<std::string, int>{{"new_announce", 1}}));

  con.Close();
  EXPECT_FALSE(ea.Registered());
  poster.Post("new_announce", 3);  // while closed
  con.Open();
  poster.Post("new_announce");
  EXPECT_EQ(received.WaitFor(2), (std::map<std::string, int>{{"new_announce", 2}}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received.Calls(), 2);
}

TEST(EventAlerter, RegistrationFollowsTheConnection) {
  testing::TempFolder folder;
  ExpectRegistrationFollowsTheConnection(testing::CreateEmptyDatabase(folder.Path()));
}

TEST(EventAlerter, RegistrationFollowsTheConnectionThroughTheServer) {
  std::optional<std::string> server = testing::LoopbackServer();
  if (!server) GTEST_SKIP() << "VELKARO_FB_SERVER not set: start scripts/firebird-server.sh";
  testing::PrepareEngineForTests();
  const std::string file = "alerter-" + std::to_string(getpid()) + ".fdb";
  std::error_code ignored;
  std::filesystem::remove(testing::LoopbackDataFolder() / file, ignored);
  CreateDatabase(*server + ":" + file, testing::TestParams());
  ExpectRegistrationFollowsTheConnection(*server + ":" + file);
  std::filesystem::remove(testing::LoopbackDataFolder() / file, ignored);
}

// A posting committed by another attachment as soon as the registration returns is reported,
// on a fresh attachment each time (where the registration travels the furthest).
void ExpectAPostingRightAfterRegisteringIsReported(const std::string& database_name) {
  Poster poster(database_name);
  for (int i = 0; i < 40; ++i) {
    Connection con("DBCon");
    con.SetDatabaseName(database_name);
    con.SetParams(testing::TestParams());
    Received received;
    EventListener listener(con, {"SMS_Rev"},
                           [&](const std::string& name, int count) { received.Add(name, count); });
    poster.Post("SMS_Rev");
    ASSERT_EQ(received.WaitFor(1, 2s), (std::map<std::string, int>{{"SMS_Rev", 1}}))
        << "attempt " << i;
  }
}

TEST(EventListener, APostingRightAfterRegisteringIsReported) {
  testing::TempFolder folder;
  ExpectAPostingRightAfterRegisteringIsReported(testing::CreateEmptyDatabase(folder.Path()));
}

TEST(EventListener, APostingRightAfterRegisteringIsReportedThroughTheServer) {
  std::optional<std::string> server = testing::LoopbackServer();
  if (!server) GTEST_SKIP() << "VELKARO_FB_SERVER not set: start scripts/firebird-server.sh";
  testing::PrepareEngineForTests();
  const std::string file = "registering-" + std::to_string(getpid()) + ".fdb";
  std::error_code ignored;
  std::filesystem::remove(testing::LoopbackDataFolder() / file, ignored);
  CreateDatabase(*server + ":" + file, testing::TestParams());
  ExpectAPostingRightAfterRegisteringIsReported(*server + ":" + file);
  std::filesystem::remove(testing::LoopbackDataFolder() / file, ignored);
}

class EventAlerterHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = testing::CreateEmptyDatabase(folder_.Path());
    con_.SetDatabaseName(name_);
    con_.SetParams(testing::TestParams());
    poster_.emplace(name_);
  }

  testing::TempFolder folder_;
  std::string name_;
  Connection con_{"DBCon"};
  std::optional<Poster> poster_;
  TaskQueue main_thread_;
};

// The listening thread waits for the handler; postings meanwhile come as one notification.
TEST_F(EventAlerterHandover, HandlerRunsOnTheOtherThreadOneNotificationAtATime) {
  EventAlerter ea(con_, kNames, main_thread_.Synchronizer());
  std::vector<std::pair<std::string, int>> seen;
  ea.OnEventAlert = [&](EventAlerter&, const std::string& name, int count) {
    seen.emplace_back(name, count);
  };
  con_.Open();
  poster_->Post("SMS_Rev");
  ASSERT_TRUE(main_thread_.WaitForTask());
  poster_->Post("SMS_Rev", 2);
  poster_->Post("SMS_Rev");
  std::this_thread::sleep_for(100ms);
  main_thread_.RunOne();
  ASSERT_TRUE(main_thread_.WaitForTask());
  main_thread_.RunOne();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"SMS_Rev", 1}, {"SMS_Rev", 3}}));
  con_.Close();
}

// Closing while a notification waits for a busy thread returns at once; the late task does
// nothing. A thread that stops taking tasks frees the listener too.
TEST_F(EventAlerterHandover, ClosingWithdrawsAWaitingNotification) {
  std::atomic<int> calls{0};
  {
    EventAlerter ea(con_, kNames, main_thread_.Synchronizer());
    ea.OnEventAlert = [&](EventAlerter&, const std::string&, int) { ++calls; };
    con_.Open();
    poster_->Post("new_announce");
    ASSERT_TRUE(main_thread_.WaitForTask());
    ASSERT_TRUE(ReturnsWithin([&] { con_.Close(); }, 2000ms));
    main_thread_.RunOne();
    EXPECT_EQ(calls, 0);

    con_.Open();
    poster_->Post("SMS_Send");
    ASSERT_TRUE(main_thread_.WaitForTask());
    main_thread_.Close();       // the task is destroyed unrun
    poster_->Post("SMS_Send");  // refused: the listener is not stuck
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ReturnsWithin([&] { con_.Close(); }, 2000ms));
  }
  EXPECT_EQ(calls, 0);
}

// A handler already running is waited for: the session's module is still alive while it runs.
TEST_F(EventAlerterHandover, ClosingWaitsForARunningHandler) {
  EventAlerter ea(con_, kNames, main_thread_.Synchronizer());
  std::promise<void> started;
  std::atomic<bool> finished{false};
  ea.OnEventAlert = [&](EventAlerter&, const std::string&, int) {
    started.set_value();
    std::this_thread::sleep_for(300ms);
    finished = true;
  };
  con_.Open();
  poster_->Post("new_announce");
  ASSERT_TRUE(main_thread_.WaitForTask());
  std::thread runner([&] { main_thread_.RunOne(); });
  started.get_future().wait();
  con_.Close();
  EXPECT_TRUE(finished);
  runner.join();
}

}  // namespace
}  // namespace db
