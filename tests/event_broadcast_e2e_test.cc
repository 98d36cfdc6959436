// Database events pushed to clients, through the real brevant program over TCP, on embedded
// term databases and on term databases of the loopback Firebird server. Postings come from
// real commits: announcements and text messages inserted through dspComQuery2 of another
// session, whose triggers post "new_announce", "SMS_Rev" and "SMS_Send".
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "client/brevant_client.h"
#include "remote/message_channel.h"
#include "remote/socket_io.h"
#include "tests/server_process.h"
#include "tests/term_places.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ServerProcess;

constexpr const char* kTerm = testing_support::kTestTerm;   // QUARTZMEADOW142.fdb
constexpr const char* kOtherTerm = "2016-2017学年第1学期";  // QUARTZMEADOW161.fdb
const std::vector<std::string> kChannels{"new_announce", "SMS_Rev", "SMS_Send"};

// Starts brevant with the term database of kTerm and a second one of kOtherTerm beside it.
std::unique_ptr<ServerProcess> StartWithTwoTerms(testing_support::TermDatabaseAt at) {
  auto server = testing_support::StartWithTermDatabase("", at);
  if (!server) return nullptr;
  std::string folder = server->folder() + "/data";
  if (at == testing_support::TermDatabaseAt::kLoopbackServer) {
    folder = std::getenv("VELKARO_FB_DATA");
    std::error_code ignored;
    std::filesystem::remove(folder + "/QUARTZMEADOW161.fdb", ignored);
  }
  std::string command =
      std::string(BREVANT_TERMDB) + " --term 161 --folder '" + folder + "' >/dev/null";
  if (std::system(command.c_str()) != 0) return nullptr;
  return server;
}

brevant::ClientOptions At(int port) {
  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(port);
  return o;
}

// A client session that collects the pushes of its callbacks.
class Listener {
 public:
  // Opens a session; `term` chosen for `connection` when given, the client id set when given,
  // and a callback registered under `callback_id` on all three channels.
  Listener(int port, std::optional<std::string> term, std::optional<std::string> client_id,
           const std::string& callback_id, const std::string& connection = "DBCon")
      : client_(At(port)) {
    if (term) client_.Call("TServerMethods1.SetDB", {connection, *term});
    if (client_id) client_.Call("TServerMethods1.SetClientId", {*client_id});
    Listen(callback_id);
  }
  void Listen(const std::string& callback_id) {
    client_.RegisterCallback(callback_id, kChannels, [this](const brevant::Push& push) {
      std::lock_guard<std::mutex> lock(mutex_);
      pushes_.push_back(push);
      arrived_.notify_all();
    });
  }
  // The next push, or nullopt when none came within `limit`.
  std::optional<brevant::Push> Next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !pushes_.empty(); })) return std::nullopt;
    brevant::Push push = pushes_.front();
    pushes_.pop_front();
    return push;
  }
  std::size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushes_.size();
  }
  brevant::Client& client() { return client_; }

 private:
  brevant::Client client_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<brevant::Push> pushes_;  // GUARDED_BY(mutex_)
};

// Expects the next push of `listener` to be `count` on `channel` for `callback_id`, as a JSON
// number with argument kind 1.
void ExpectPush(Listener& listener, const std::string& callback_id, const std::string& channel,
                int count) {
  std::optional<brevant::Push> push = listener.Next();
  ASSERT_TRUE(push) << "no push of " << channel << " for " << callback_id;
  EXPECT_EQ(push->channel, channel);
  EXPECT_EQ(push->callback_id, callback_id);
  EXPECT_EQ(push->arg_type, 1);
  EXPECT_TRUE(push->value.is_number_integer()) << push->value.dump();
  EXPECT_EQ(push->value, count) << channel;
  EXPECT_FALSE(push->dropped);
}

// What a transaction of the poster does.
enum class Row { kAnnouncement, kMessageIn, kMessageOut };

// Another session that inserts rows through dspComQuery2 and commits or rolls back.
class Poster {
 public:
  Poster(int port, const std::string& term) : client_(At(port)) {
    client_.Call("TServerMethods1.SetDB", {"DBCon2", term});
  }
  void Post(const std::vector<Row>& rows, bool commit = true) {
    for (Row row : rows) client_.Execute("dspComQuery2", Insert(row));
    client_.Execute("dspComQuery2", std::string(commit ? "COMMIT" : "ROLLBACK"));
  }

 private:
  std::string Insert(Row row) {
    switch (row) {
      case Row::kAnnouncement:
        return "INSERT INTO TBANNOUNCEMENT (ANNOUNCEMENTCODE, ANNOUNCEMENT) VALUES ('E" +
               std::to_string(++next_code_) + "-" + std::to_string(client_.session_id()) +
               "', 'event test')";
      case Row::kMessageIn:
        return "INSERT INTO TBSMSSend (SMSID, SMSTYPE, SMSTEXT) "
               "VALUES (NEXT VALUE FOR GEN_SMSSEND_ID, 1, 'in')";
      case Row::kMessageOut:
        return "INSERT INTO TBSMSSend (SMSID, SMSTYPE, SMSTEXT) "
               "VALUES (NEXT VALUE FOR GEN_SMSSEND_ID, 0, 'out')";
    }
    return "";
  }

  brevant::Client client_;
  int next_code_ = 0;
};

template <typename Where>
class EventBroadcastE2E : public ::testing::Test {
 protected:
  // One server with both term databases, started by the first test that needs it.
  void SetUp() override {
    if (Where::kAt == testing_support::TermDatabaseAt::kLoopbackServer &&
        !testing_support::HaveLoopbackServer())
      GTEST_SKIP() << "VELKARO_FB_SERVER not set: start scripts/firebird-server.sh";
    if (!server_) server_ = StartWithTwoTerms(Where::kAt).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    delete server_;
    server_ = nullptr;
  }
  static int Port() { return server_->ListeningPort(); }

  static inline ServerProcess* server_ = nullptr;
};
TYPED_TEST_SUITE(EventBroadcastE2E, testing_support::TermPlaces, testing_support::TermPlaceName);

// Each committed transaction gives one push per event it posted, with the number of postings;
// rolled-back postings never arrive, and neither do those before the registration.
TYPED_TEST(EventBroadcastE2E, EachCommitPushesItsCountsAndRollbacksNothing) {
  Poster poster(this->Port(), kTerm);
  poster.Post({Row::kAnnouncement});  // before anyone listens
  Listener desk(this->Port(), kTerm, "desk-1", "desk-1");
  struct Case {
    std::vector<Row> rows;
    bool commit;
    std::vector<std::pair<std::string, int>> pushes;
  } cases[] = {
      {{Row::kAnnouncement}, true, {{"new_announce", 1}}},
      {{Row::kMessageIn, Row::kMessageIn}, true, {{"SMS_Rev", 2}}},
      {{Row::kMessageOut}, true, {{"SMS_Send", 1}}},
      {{Row::kAnnouncement, Row::kMessageIn}, false, {}},
      {{Row::kAnnouncement, Row::kAnnouncement, Row::kAnnouncement}, true, {{"new_announce", 3}}},
  };
  for (const Case& c : cases) {
    poster.Post(c.rows, c.commit);
    for (const auto& [channel, count] : c.pushes) ExpectPush(desk, "desk-1", channel, count);
  }
  // Nothing more came: the rolled-back case would otherwise show up before this one.
  poster.Post({Row::kMessageOut});
  ExpectPush(desk, "desk-1", "SMS_Send", 1);
  EXPECT_FALSE(desk.Next(200ms));
}

// One posting reaches every session with DBCon open on that term database, each under its own
// client id, and no one else: sessions on the other term, with only DBCon2 open, without a
// client id, or whose id matches no callback.
TYPED_TEST(EventBroadcastE2E, EachSessionOnTheTermHearsOnceUnderItsOwnId) {
  Listener a(this->Port(), kTerm, "who-a", "who-a");
  Listener b(this->Port(), kTerm, "who-b", "who-b");
  Listener other_term(this->Port(), kOtherTerm, "who-c", "who-c");
  Listener only_dbcon2(this->Port(), kTerm, "who-d", "who-d", "DBCon2");
  Listener no_client_id(this->Port(), kTerm, std::nullopt, "who-e");
  Listener other_id(this->Port(), kTerm, "who-f", "who-f-callback");
  // A session whose callback sits on a connection opened only for callbacks.
  Listener g(this->Port(), kTerm, "who-g", "unused-g");
  Listener g_callbacks(this->Port(), std::nullopt, std::nullopt, "who-g");

  Poster(this->Port(), kTerm).Post({Row::kAnnouncement});
  ExpectPush(a, "who-a", "new_announce", 1);
  ExpectPush(b, "who-b", "new_announce", 1);
  ExpectPush(g_callbacks, "who-g", "new_announce", 1);
  Poster(this->Port(), kOtherTerm).Post({Row::kMessageIn});
  ExpectPush(other_term, "who-c", "SMS_Rev", 1);
  std::this_thread::sleep_for(300ms);
  for (Listener* silent :
       {&a, &b, &other_term, &only_dbcon2, &no_client_id, &other_id, &g, &g_callbacks})
    EXPECT_EQ(silent->Pending(), 0u);
}

// Closing DBCon drops the registration: postings meanwhile are never reported, and a new
// SetDB hears only what comes after it. SetDB to another term moves the registration there.
TYPED_TEST(EventBroadcastE2E, ANewSetDBReportsOnlyNewPostings) {
  Poster poster(this->Port(), kTerm);
  Poster other_poster(this->Port(), kOtherTerm);
  Listener desk(this->Port(), kTerm, "again", "again");
  poster.Post({Row::kAnnouncement});
  ExpectPush(desk, "again", "new_announce", 1);

  desk.client().Call("TServerMethods1.SetDBClose", {"dbcon"});
  poster.Post({Row::kAnnouncement, Row::kAnnouncement});
  desk.client().Call("TServerMethods1.SetDB", {"DBCon", kTerm});
  poster.Post({Row::kAnnouncement});
  ExpectPush(desk, "again", "new_announce", 1);

  // The same term again: still one registration, not two.
  desk.client().Call("TServerMethods1.SetDB", {"DBCon", kTerm});
  poster.Post({Row::kMessageIn});
  ExpectPush(desk, "again", "SMS_Rev", 1);

  desk.client().Call("TServerMethods1.SetDB", {"DBCon", kOtherTerm});
  poster.Post({Row::kAnnouncement});
  other_poster.Post({Row::kMessageOut});
  ExpectPush(desk, "again", "SMS_Send", 1);
  EXPECT_FALSE(desk.Next(200ms));
}

// A burst of commits on one term: the sum of the pushes is the number of postings, however
// they were merged; a session on the other term is heard at once meanwhile, and a client that
// never reads its pushes holds up no one.
TYPED_TEST(EventBroadcastE2E, ABurstArrivesWholeAndHoldsUpNoOne) {
  Listener busy(this->Port(), kTerm, "busy", "busy");
  Listener quiet(this->Port(), kOtherTerm, "quiet", "quiet");
  // Never reads after its handshake and its calls.
  remote::MessageChannel deaf(
      remote::Connect("127.0.0.1", static_cast<std::uint16_t>(this->Port())), remote::FrameLimits{},
      remote::ChannelTimeouts{5000, 5000, 5000});
  deaf.Write(R"({"hello":"Brevant","protocol":1})");
  deaf.Read();
  int id = 0;
  for (const json& call :
       {json{{"method", "TServerMethods1.SetDB"}, {"params", {"DBCon", kTerm}}},
        json{{"method", "TServerMethods1.SetClientId"}, {"params", {"deaf"}}},
        json{{"method", "Session.RegisterCallback"}, {"params", {"deaf", kChannels}}}}) {
    json request = call;
    request["id"] = ++id;
    deaf.Write(request.dump());
    ASSERT_FALSE(json::parse(deaf.Read()).contains("error"));
  }

  constexpr int kPostings = 150;
  std::thread burst([&] {
    Poster poster(this->Port(), kTerm);
    for (int i = 0; i < kPostings; ++i) poster.Post({Row::kMessageIn});
  });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  Poster(this->Port(), kOtherTerm).Post({Row::kAnnouncement});
  ExpectPush(quiet, "quiet", "new_announce", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  burst.join();

  int sum = 0;
  int pushes = 0;
  while (sum < kPostings) {
    std::optional<brevant::Push> push = busy.Next();
    ASSERT_TRUE(push) << "only " << sum << " of " << kPostings << " postings arrived";
    ASSERT_EQ(push->channel, "SMS_Rev");
    sum += push->value.get<int>();
    ++pushes;
  }
  EXPECT_EQ(sum, kPostings);
  EXPECT_LE(pushes, kPostings);
  EXPECT_FALSE(busy.Next(200ms));
}

// "退出" (SIGTERM here) while listeners are handing notifications to the main thread: the
// server still stops at once with code 0.
TYPED_TEST(EventBroadcastE2E, ExitsPromptlyWhileNotificationsAreInFlight) {
  // This test ends the server; the next test starts another.
  std::unique_ptr<ServerProcess> server(std::exchange(this->server_, nullptr));
  const int port = server->ListeningPort();
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int i = 0; i < 12; ++i)
    listeners.push_back(std::make_unique<Listener>(port, kTerm, "exit-" + std::to_string(i),
                                                   "exit-" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p)
    posters.emplace_back([&] {
      try {
        Poster poster(port, kTerm);
        while (!stop) poster.Post({Row::kMessageIn, Row::kAnnouncement});
      } catch (const std::exception&) {
        // The server went away under the poster.
      }
    });
  for (auto& listener : listeners) ASSERT_TRUE(listener->Next()) << "no push before the exit";
  server->Signal(SIGTERM);
  std::optional<int> code = server->Wait(5000);
  stop = true;
  for (auto& t : posters) t.join();
  ASSERT_TRUE(code) << "still running 5 s after SIGTERM:\n" << server->Log();
  EXPECT_EQ(*code, 0);
}

}  // namespace
