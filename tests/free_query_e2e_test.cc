// The free-query providers through the real brevant program over TCP, on an
// embedded term database and on one of the loopback Firebird server: select texts set by SetSQL,
// SetConditions and command texts, parameters kept for the session, portions, streamed reads and
// execute requests. The fixture table is made through dspComQuery2, whose read transaction may
// write.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <type_traits>

#include "client/brevant_client.h"
#include "remote/message_channel.h"
#include "tests/server_process.h"
#include "tests/term_places.h"

namespace {

using nlohmann::json;
using testing_support::ServerProcess;

constexpr const char* kTerm = testing_support::kTestTerm;

template <typename Where>
class FreeQueryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Where::kAt == testing_support::TermDatabaseAt::kLoopbackServer &&
        !testing_support::HaveLoopbackServer())
      GTEST_SKIP() << "VELKARO_FB_SERVER not set: start scripts/firebird-server.sh";
    server_ = testing_support::StartWithTermDatabase("", Where::kAt).release();
    ASSERT_NE(server_, nullptr);
    auto c = Connect();
    c->Call("TServerMethods1.SetDB", {"DBCon2", kTerm});
    for (const char* sql :
         {"CREATE TABLE FQ (K INTEGER NOT NULL PRIMARY KEY, CODE CHAR(6), NAME VARCHAR(10), "
          "MONEY NUMERIC(18,4), ON_DAY DATE)",
          "COMMIT", "INSERT INTO FQ VALUES (1, 'A1', '甲', 12.5, '2014-03-01')",
          "INSERT INTO FQ VALUES (2, 'B2', 'beta', -0.25, NULL)",
          "INSERT INTO FQ VALUES (3, 'C3', NULL, 3571.79, '2014-03-02')",
          "INSERT INTO FQ SELECT 100 + r, 'R' || r, 'row ' || r, r, NULL FROM "
          "(SELECT ROW_NUMBER() OVER () AS r FROM RDB$TYPES a CROSS JOIN RDB$TYPES b ROWS 5000)",
          "COMMIT"})
      c->Execute("dspComQuery2", std::string(sql));
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no server";
  }
  static void TearDownTestSuite() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    delete server_;
  }
  static std::unique_ptr<brevant::Client> Connect() {
    brevant::ClientOptions o;
    o.port = static_cast<std::uint16_t>(server_->ListeningPort());
    return std::make_unique<brevant::Client>(o);
  }
  static std::unique_ptr<brevant::Client> Session() {
    auto c = Connect();
    c->Call("TServerMethods1.SetDB", {"DBCon", kTerm});
    return c;
  }
  static inline ServerProcess* server_ = nullptr;
};
TYPED_TEST_SUITE(FreeQueryE2E, testing_support::TermPlaces, testing_support::TermPlaceName);

TYPED_TEST(FreeQueryE2E, ReadsWhatSetSQLChoseWithKindsFromTheColumns) {
  auto c = this->Session();
  // No select text yet: the database layer's error.
  EXPECT_THROW(c->Read("dspComQuery"), brevant::RemoteError);
  // Naming the provider instead of the dataset changes nothing.
  c->Call("TServerMethods1.SetSQL", {"dspComQuery", "SELECT K FROM FQ", "K", "FQ"});
  EXPECT_THROW(c->Read("dspComQuery"), brevant::RemoteError);
  c->Call("TServerMethods1.SetSQL",
          {"DTCOMQUERY", "SELECT K, CODE, NAME, MONEY, ON_DAY FROM FQ WHERE K < 100 ORDER BY K",
           "K", "FQ"});
  json packet = c->Read("dspComQuery");
  EXPECT_EQ(packet["rows"], json::parse(R"([[1,"A1","甲","12.5000","2014-03-01"],
                                            [2,"B2","beta","-0.2500",null],
                                            [3,"C3",null,"3571.7900","2014-03-02"]])"));
  json fields = packet["fields"];
  EXPECT_EQ(
      fields[0],
      json::parse(
          R"({"name":"K","kind":"integer","flags":["pfInUpdate","pfInWhere"],"default":null})"));
  EXPECT_EQ(fields[1]["size"], 6);
  EXPECT_EQ(fields[2]["size"], 10);
  EXPECT_EQ(fields[3]["kind"], "decimal");
  EXPECT_EQ(fields[3]["scale"], 4);
  EXPECT_EQ(fields[4]["kind"], "date");
  EXPECT_FALSE(packet["readOnly"].get<bool>());
  EXPECT_FALSE(packet["more"].get<bool>());
  // The second connection's dataset is its own.
  EXPECT_THROW(c->Read("dspComQuery2"), brevant::RemoteError);
}

TYPED_TEST(FreeQueryE2E, CommandTextsAndConditionsLastForTheSession) {
  auto c = this->Session();
  json packet = c->Read("dspComQuery", json::object(), "SELECT K FROM FQ WHERE K <= 3 ORDER BY K");
  EXPECT_EQ(packet["rows"], json::parse("[[1],[2],[3]]"));
  // Later reads without a command text use it too.
  EXPECT_EQ(c->Read("dspComQuery")["rows"].size(), 3u);
  c->SetConditions("dtComQuery", "K IN (1, 3)", "K DESC");
  EXPECT_EQ(c->Read("dspComQuery")["rows"], json::parse("[[3],[1]]"));
  c->Call("TServerMethods1.SetConditions", {"dtComQuery", "", ""});
  EXPECT_EQ(c->Read("dspComQuery")["rows"].size(), 5003u);
  c->Call("TServerMethods1.SetConditions", {"nothing", "K = 1", ""});  // no such dataset
  EXPECT_EQ(c->Read("dspComQuery")["rows"].size(), 5003u);
}

TYPED_TEST(FreeQueryE2E, ParametersAreKeptByNameAndNullUntilSet) {
  auto c = this->Session();
  c->Call("TServerMethods1.SetSQL",
          {"dtComQuery", "SELECT K FROM FQ WHERE K = :Key OR :Key IS NULL AND K = 2", "", ""});
  EXPECT_EQ(c->Read("dspComQuery")["rows"], json::parse("[[2]]"));  // null before any value
  EXPECT_EQ(c->Read("dspComQuery", {{"KEY", 3}})["rows"], json::parse("[[3]]"));
  EXPECT_EQ(c->Read("dspComQuery")["rows"], json::parse("[[3]]"));  // kept
  EXPECT_EQ(c->Read("dspComQuery", {{"key", "1"}})["rows"], json::parse("[[1]]"));
  EXPECT_EQ(c->GetParams("dspComQuery"), json::parse(R"([{"name":"KEY","kind":"integer"}])"));
}

TYPED_TEST(FreeQueryE2E, PortionsContinueUntilAShortRead) {
  auto c = this->Session();
  c->Call("TServerMethods1.SetSQL",
          {"dtComQuery", "SELECT K FROM FQ WHERE K <= 3 ORDER BY K", "", ""});
  json first = c->Read("dspComQuery", json::object(), std::nullopt, 2);
  EXPECT_EQ(first["rows"], json::parse("[[1],[2]]"));
  EXPECT_TRUE(first["more"].get<bool>());
  json second = c->Read("dspComQuery", json::object(), std::nullopt, 2);
  EXPECT_EQ(second["rows"], json::parse("[[3]]"));
  EXPECT_FALSE(second["more"].get<bool>());
  // The short read closed the dataset: the next read starts over.
  EXPECT_EQ(c->Read("dspComQuery", json::object(), std::nullopt, 2)["rows"],
            json::parse("[[1],[2]]"));
  // Closing the connection closes its datasets; the next read reopens it.
  c->Call("TServerMethods1.SetDBClose", {"DBCon"});
  EXPECT_EQ(c->Read("dspComQuery", json::object(), std::nullopt, 2)["rows"],
            json::parse("[[1],[2]]"));
}

TYPED_TEST(FreeQueryE2E, LargeReadsStreamInPieces) {
  auto c = this->Session();
  // About 1 MB of rows: several pieces of about 256 KiB, the rows fetched in
  // batches while earlier ones are written out, some with a text blob.
  c->Call(
      "TServerMethods1.SetSQL",
      {"dtComQuery",
       "SELECT K, CODE, NAME, MONEY, ON_DAY, LPAD('', 100, 'x') AS PAD, CASE WHEN MOD(K, 50) = 0 "
       "THEN CAST(LPAD('', 3000, NAME) AS BLOB SUB_TYPE TEXT) END AS NOTE FROM FQ ORDER BY K",
       "", ""});
  json whole = c->Read("dspComQuery");
  int pieces = 0;
  json rows = json::array();
  c->ReadStream(
      "dspComQuery", json::object(), std::nullopt, -1, [](const brevant::PacketHead&) {},
      [&](remote::JsonView piece) {
        ++pieces;
        for (remote::JsonView row : piece) rows.push_back(row.ToTree());
      });
  EXPECT_EQ(rows, whole["rows"]);
  EXPECT_EQ(rows.size(), 5003u);
  EXPECT_EQ(rows[0][4], "2014-03-01");
  EXPECT_EQ(rows[1][6], nullptr);
  ASSERT_EQ(rows[52][0], 150);
  EXPECT_EQ(rows[52][6].get<std::string>().size(), 3000u);
  EXPECT_EQ(rows[52][6].get<std::string>().substr(0, 12), "row 50row 50");
  EXPECT_GE(pieces, 2);
}

TYPED_TEST(FreeQueryE2E, ExecuteRequests) {
  auto c = this->Session();
  EXPECT_EQ(c->Execute("dspComQuery", std::string("FIB$GET_INTRANSACTION")),
            json({{"Active", false}}));
  // trRead is read-only: a change through dspComQuery fails.
  EXPECT_THROW(c->Execute("dspComQuery", std::string("INSERT INTO FQ (K) VALUES (9)")),
               brevant::RemoteError);
  // Through dspComQuery2 a change lasts only when a COMMIT text follows.
  c->Call("TServerMethods1.SetDB", {"DBCon2", kTerm});
  c->Execute("dspComQuery2", std::string("INSERT INTO FQ (K) VALUES (9)"));
  c->Call("TServerMethods1.SetDBClose", {"DBCon2"});
  EXPECT_EQ(c->Read("dspComQuery", json::object(), "SELECT K FROM FQ WHERE K = 9")["rows"].size(),
            0u);
  std::vector<std::string> providers = c->ListProviders();
  ASSERT_GE(providers.size(), 2u);
  EXPECT_EQ(providers[0], "dspComQuery");
  EXPECT_EQ(providers[1], "dspComQuery2");
}

// A delta for the free-query table: fields as a read of "SELECT K, CODE, NAME FROM FQ" gives them.
json Delta(const json& changes) {
  return json{{"fields", json::parse(R"([{"name":"K","kind":"integer"},
                                         {"name":"CODE","kind":"string","size":6},
                                         {"name":"NAME","kind":"string","size":10}])")},
              {"changes", changes}};
}

TYPED_TEST(FreeQueryE2E, AppliesWithGeneratedStatementsByKey) {
  auto c = this->Session();
  c->Call("TServerMethods1.SetSQL", {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "FQ"});
  json answer =
      c->Apply("dspComQuery", Delta(json::parse(R"([{"type":"insert","values":[50,"N50","new"]},
                            {"type":"modify","old":[2,"B2","beta"],"changed":{"NAME":"BETA"}},
                            {"type":"modify","old":[3,"C3",null],"changed":{}},
                            {"type":"delete","old":[50,"N50","new"]}])")));
  EXPECT_EQ(answer, json::parse(R"({"errorCount":0,"rejected":[]})"));
  auto rows = [&](const char* sql) { return c->Read("dspComQuery", json::object(), sql)["rows"]; };
  EXPECT_EQ(rows("SELECT NAME FROM FQ WHERE K IN (2, 50)"), json::parse(R"([["BETA"]])"));
  // Put it back for the other tests.
  c->Call("TServerMethods1.SetSQL", {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "FQ"});
  c->Apply(
      "dspComQuery",
      Delta(json::parse(R"([{"type":"modify","old":[2,"B2","BETA"],"changed":{"NAME":"beta"}}])")));
  EXPECT_EQ(c->Execute("dspComQuery", std::string("FIB$GET_INTRANSACTION")),
            json({{"Active", false}}));
}

TYPED_TEST(FreeQueryE2E, ApplyFailuresCarryTheirMessages) {
  auto c = this->Session();
  struct Case {
    const char* key_fields;
    const char* update_table;
    const char* changes;
    const char* message;
  } cases[] = {
      // No key: a modified or deleted row has nothing to be found by.
      {"", "FQ", R"([{"type":"modify","old":[1,"A1","甲"],"changed":{"NAME":"x"}}])",
       "Unable to find record.  No key specified"},
      {"K", "FQ", R"([{"type":"modify","old":[77,"Z","z"],"changed":{"NAME":"x"}}])",
       "Record not found or changed by another user"},
      // A quoted lower-case name does not match the table stored in upper case.
      {"K", "fq", R"([{"type":"delete","old":[1,"A1","甲"]}])", "Table unknown"},
  };
  for (const auto& k : cases) {
    c->Call("TServerMethods1.SetSQL",
            {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", k.key_fields, k.update_table});
    json answer = c->Apply("dspComQuery", Delta(json::parse(k.changes)));
    ASSERT_EQ(answer["errorCount"], 1) << k.changes;
    EXPECT_NE(answer["rejected"][0]["message"].get<std::string>().find(k.message),
              std::string::npos)
        << answer.dump();
    EXPECT_EQ(answer["rejected"][0]["change"], 0);
  }
  // An update table that is not in the select: the select's first table.
  c->Call("TServerMethods1.SetSQL",
          {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "ELSEWHERE"});
  EXPECT_EQ(
      c->Apply(
          "dspComQuery",
          Delta(json::parse(
              R"([{"type":"modify","old":[3,"C3",null],"changed":{"CODE":"C3"}}])")))["errorCount"],
      0);
}

// With a maximum of 0 the first failure ends the apply and undoes the rows
// before it; the answer holds only the failed row.
TYPED_TEST(FreeQueryE2E, AFailureBeyondTheMaximumUndoesTheWholeApply) {
  auto c = this->Session();
  c->Call("TServerMethods1.SetSQL", {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "FQ"});
  json answer = c->Apply(
      "dspComQuery",
      Delta(json::parse(R"([{"type":"modify","old":[1,"A1","甲"],"changed":{"NAME":"changed"}},
                            {"type":"modify","old":[99,"Q","q"],"changed":{"NAME":"x"}},
                            {"type":"modify","old":[3,"C3",null],"changed":{"NAME":"never"}}])")),
      0);
  EXPECT_EQ(answer["errorCount"], 1);
  ASSERT_EQ(answer["rejected"].size(), 1u);
  EXPECT_EQ(answer["rejected"][0]["change"], 1);
  EXPECT_TRUE(answer["rejected"][0]["current"].is_null());
  EXPECT_EQ(c->Read("dspComQuery", json::object(),
                    "SELECT NAME FROM FQ WHERE K IN (1, 3) ORDER BY K")["rows"],
            json::parse(R"([["甲"],[null]])"));
  // Without a limit the good rows stay.
  c->Call("TServerMethods1.SetSQL", {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "FQ"});
  answer =
      c->Apply("dspComQuery",
               Delta(json::parse(R"([{"type":"modify","old":[99,"Q","q"],"changed":{"NAME":"x"}},
                                          {"type":"insert","values":[60,"N60",null]}])")),
               -1);
  EXPECT_EQ(answer["errorCount"], 1);
  EXPECT_EQ(c->Read("dspComQuery", json::object(), "SELECT COUNT(*) FROM FQ WHERE K = 60")["rows"],
            json::parse(R"([["1"]])"));  // a 64-bit count travels as a decimal
  c->Call("TServerMethods1.SetDB", {"DBCon2", kTerm});
  c->Execute("dspComQuery2", std::string("DELETE FROM FQ WHERE K = 60"));
  c->Execute("dspComQuery2", std::string("COMMIT"));
}

// An uncommitted change in another session makes the row fail at once.
TYPED_TEST(FreeQueryE2E, ConflictsBetweenSessionsFailAtOnce) {
  auto other = this->Connect();
  other->Call("TServerMethods1.SetDB", {"DBCon2", kTerm});
  other->Execute("dspComQuery2", std::string("UPDATE FQ SET NAME = 'held' WHERE K = 1"));
  auto c = this->Session();
  c->Call("TServerMethods1.SetSQL", {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "FQ"});
  auto start = std::chrono::steady_clock::now();
  json answer = c->Apply(
      "dspComQuery",
      Delta(json::parse(R"([{"type":"modify","old":[1,"A1","甲"],"changed":{"NAME":"mine"}}])")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(answer["errorCount"], 1);
  EXPECT_NE(answer["rejected"][0]["message"].get<std::string>().find("conflict"), std::string::npos)
      << answer.dump();
  other->Execute("dspComQuery2", std::string("ROLLBACK"));
}

// Several providers' deltas in one transaction of DBCon: the first rejected
// row rolls back the batch, and the outcome shows only in vDeltaArray.
TYPED_TEST(FreeQueryE2E, ApplyUpdatesInOneBatch) {
  auto c = this->Session();
  c->Call("TServerMethods1.SetDB", {"DBCon2", kTerm});
  c->Call("TServerMethods1.SetSQL", {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "FQ"});
  c->Call("TServerMethods1.SetSQL", {"dtComQuery2", "SELECT K, CODE, NAME FROM FQ", "K", "FQ"});
  json good = Delta(json::parse(R"([{"type":"insert","values":[70,"N70","batch"]}])"));
  json bad = Delta(json::parse(R"([{"type":"modify","old":[98,"Q","q"],"changed":{"NAME":"x"}}])"));
  json second = Delta(json::parse(R"([{"type":"insert","values":[71,"N71","second"]}])"));
  json own = Delta(json::parse(R"([{"type":"insert","values":[72,"N72","own"]}])"));
  auto count = [&](int k) {
    return c->Read("dspComQuery", json::object(),
                   "SELECT COUNT(*) FROM FQ WHERE K = " + std::to_string(k))["rows"][0][0];
  };

  // dspComQuery2 commits its part itself; the batch on DBCon is rolled back.
  brevant::CallResult r = c->CallMethod(
      "TServerMethods1.CDSApplyUpdates",
      {json::array({own, good, nullptr, bad, second}),
       json::array({"dspComQuery2", "DSPCOMQUERY", "dspComQuery", "dspComQuery", "dspComQuery"})});
  EXPECT_TRUE(r.result.is_null());
  json out = r.by_ref["vDeltaArray"];
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(out[0].is_null());
  EXPECT_TRUE(out[1].is_null());
  EXPECT_TRUE(out[2].is_null());
  EXPECT_EQ(out[3]["errorCount"], 1);
  EXPECT_EQ(out[3]["rejected"][0]["message"], "Record not found or changed by another user");
  EXPECT_EQ(out[4], second);  // never reached: comes back as sent
  EXPECT_EQ(count(70), "0");
  EXPECT_EQ(count(72), "1");

  // A name that names no provider: nothing stored, no error, the delta back.
  r = c->CallMethod("TServerMethods1.CDSApplyUpdates",
                    {json::array({good}), json::array({"dspNothing"})});
  EXPECT_EQ(r.by_ref["vDeltaArray"], json::array({good}));
  EXPECT_EQ(count(70), "0");
  // Arrays that do not match: the same.
  r = c->CallMethod("TServerMethods1.CDSApplyUpdates", {json::array({good}), json::array()});
  EXPECT_EQ(r.by_ref["vDeltaArray"], json::array({good}));

  // All good: committed, every element null.
  EXPECT_EQ(c->ApplyUpdates(json::array({good, second}), {"dspComQuery", "dspComQuery"}),
            json::array({nullptr, nullptr}));
  EXPECT_EQ(count(70), "1");
  EXPECT_EQ(count(71), "1");
  EXPECT_EQ(c->Execute("dspComQuery", std::string("FIB$GET_INTRANSACTION")),
            json({{"Active", false}}));
  c->Execute("dspComQuery2", std::string("DELETE FROM FQ WHERE K >= 70 AND K < 80"));
  c->Execute("dspComQuery2", std::string("COMMIT"));
}

// The command-line client's provider commands, one session joined with "+".
TYPED_TEST(FreeQueryE2E, TheCommandLineClientReadsAndApplies) {
  auto cli = [&](const std::string& args) {
    std::string command = "timeout 20 " + std::string(BREVANT_CLI) + " --port " +
                          std::to_string(this->server_->ListeningPort()) + " use DBCon " + kTerm +
                          " + " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, p)) output += line;
    EXPECT_EQ(::pclose(p), 0) << output;
    return output;
  };
  std::string table =
      cli("sql dtComQuery 'SELECT K, NAME FROM FQ' K FQ + conditions dtComQuery 'K <= 3' 'K DESC' "
          "+ read dspComQuery --rows 2");
  EXPECT_NE(table.find("K  NAME\n-  ----\n3\n2  beta\n(2 rows, more)\n"), std::string::npos)
      << table;
  std::string csv =
      cli("read dspComQuery --sql 'SELECT K, NAME FROM FQ WHERE K = :K' -p K=1 --format csv");
  EXPECT_NE(csv.find("K,NAME\n1,甲\n"), std::string::npos) << csv;
  std::string path = this->server_->folder() + "/delta.json";
  std::ofstream(path)
      << Delta(json::parse(R"([{"type":"insert","values":[80,"N80","cli"]}])")).dump();
  std::string applied =
      cli("sql dtComQuery 'SELECT K, CODE, NAME FROM FQ' K FQ + apply dspComQuery " + path +
          " + params dspComQuery");
  EXPECT_NE(applied.find(R"({"errorCount":0,"rejected":[]})"), std::string::npos) << applied;
  EXPECT_NE(cli("read dspComQuery --sql 'SELECT NAME FROM FQ WHERE K = 80' --format json")
                .find("[\"cli\"]"),
            std::string::npos);
  cli(std::string("use DBCon2 ") + kTerm +
      " + execute dspComQuery2 'DELETE FROM FQ WHERE K = 80' + execute dspComQuery2 COMMIT");
}

// A client that goes away while its batch runs leaves all of it or none.
TYPED_TEST(FreeQueryE2E, AClientLeavingMidBatchLeavesNothingHalfWritten) {
  auto c = this->Session();
  c->SetSQL("dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "FQ");
  json inserts = json::array();
  for (int k = 20000; k < 22000; ++k)
    inserts.push_back({{"type", "insert"}, {"values", {k, "X", "x"}}});
  json failing = inserts;
  failing.push_back(json::parse(R"({"type":"modify","old":[97,"Q","q"],"changed":{"NAME":"x"}})"));
  for (const json& changes : {failing, inserts}) {
    std::string session;
    {
      // Written by hand and the connection closed at once, without waiting.
      remote::MessageChannel raw(remote::Connect("127.0.0.1", this->server_->ListeningPort()),
                                 remote::FrameLimits{}, remote::ChannelTimeouts{});
      raw.Write(R"({"hello":"Brevant","protocol":1})");
      session = std::to_string(json::parse(raw.Read())["session"].get<int>());
      raw.Write(json{{"id", 1}, {"method", "TServerMethods1.SetDB"}, {"params", {"DBCon", kTerm}}}
                    .dump());
      raw.Read();
      raw.Write(json{{"id", 2},
                     {"method", "TServerMethods1.SetSQL"},
                     {"params", {"dtComQuery", "SELECT K, CODE, NAME FROM FQ", "K", "FQ"}}}
                    .dump());
      raw.Read();
      raw.Write(json{{"id", 3},
                     {"method", "TServerMethods1.CDSApplyUpdates"},
                     {"params", {json::array({Delta(changes)}), json::array({"dspComQuery"})}}}
                    .dump());
    }
    // The session ends once the server is done with the batch.
    ASSERT_TRUE(this->server_->WaitForLog("session " + session + " ended", 20000))
        << this->server_->Log();
    std::string stored = c->Read("dspComQuery", json::object(),
                                 "SELECT COUNT(*) FROM FQ WHERE K >= 20000")["rows"][0][0];
    if (changes.size() == failing.size())
      EXPECT_EQ(stored, "0");
    else
      EXPECT_TRUE(stored == "0" || stored == "2000") << stored;
  }
  c->Call("TServerMethods1.SetDB", {"DBCon2", kTerm});
  c->Execute("dspComQuery2", std::string("DELETE FROM FQ WHERE K >= 20000"));
  c->Execute("dspComQuery2", std::string("COMMIT"));
}

}  // namespace
