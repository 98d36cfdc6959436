// The provider engine on a fixture table of a real (embedded) database, with
// descriptions made for the test: field tables, own statements, update modes,
// GUID fields and database defaults.
#include "server/providers/dataset_provider.h"

#include <gtest/gtest.h>

#include "db/testing.h"
#include "server/session_connections.h"

namespace brevant {
namespace {

using nlohmann::json;
using remote::FieldKind;

// Collects a packet as the client would see it.
class PacketText : public remote::PacketSink {
 public:
  // Writes the packet's head and opens its "rows" array; BeginRow and EndRow add one array per row
  // inside it, and End must close it before "more" and the object itself.
  void Begin(const std::vector<remote::FieldDesc>& fields, bool read_only) override {
    w_.StartObject();
    w_.Key("fields");
    remote::WriteFields(w_, fields);
    w_.Key("readOnly");
    w_.Bool(read_only);
    w_.Key("rows");
    w_.StartArray();
  }
  // Hands out the writer itself, so whoever writes the row puts each value straight into text_
  // between this call and EndRow.
  remote::JsonWriter& BeginRow() override {
    w_.StartArray();
    return w_;
  }
  void EndRow() override { w_.EndArray(); }
  // Closes the rows array first, so "more" lands after the rows as a key of the packet object.
  void End(bool more) override {
    w_.EndArray();
    w_.Key("more");
    w_.Bool(more);
    w_.EndObject();
  }
  // Parses the whole collected text; it is only complete JSON after End has run, and parsing
  // before that throws.
  json Packet() const { return json::parse(text_); }

 private:
  // Declared before w_ so that it is constructed first: w_ is bound to this string when it is
  // built.
  std::string text_;
  remote::JsonWriter w_{text_};
};

// The text form that row 1's G is expected to read as, and the value the GUID test writes; with
// its braces it is 38 characters, the size the packet gives guid fields.
constexpr const char* kGuid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";

class ProviderEngineTest : public ::testing::Test {
 protected:
  // Builds one database for the whole suite; the folder and path are heap objects so that they
  // outlive every test and are released in TearDownTestSuite.
  static void SetUpTestSuite() {
    db::testing::PrepareEngineForTests();
    folder_ = new db::testing::TempFolder();
    database_ = new std::string(db::testing::CreateEmptyDatabase(folder_->Path()));
    db::Connection c("setup");
    c.SetDatabaseName(*database_);
    c.SetParams(db::testing::TestParams());
    db::TransactionSlot& slot = c.AddTransaction("tr", {"write", "nowait", "concurrency"},
                                                 db::TransactionSlot::Use::kPerApply);
    // Each statement gets its own transaction, started and committed before the next. The defaults
    // declared here (NAME 'nobody', QTY 0, FLAG 2 through D_FLAG, DAY_OF 'TODAY') are the ones the
    // packet tests expect to see as field defaults.
    for (const char* sql :
         {"CREATE DOMAIN D_FLAG SMALLINT DEFAULT 2",
          "CREATE TABLE T (K INTEGER NOT NULL PRIMARY KEY, CODE CHAR(6), NAME VARCHAR(12) DEFAULT "
          "'nobody', QTY INTEGER DEFAULT 0, FLAG D_FLAG, DAY_OF DATE DEFAULT 'TODAY', "
          "G CHAR(16) CHARACTER SET OCTETS)"}) {
      db::Transaction& tr = slot.Start();
      db::Statement(tr, sql).Execute(tr);
      slot.Commit();
    }
  }
  static void TearDownTestSuite() {
    delete database_;
    delete folder_;
  }

  // Every test starts from the same two rows: row 1 has every value and G set, row 2 has a null
  // NAME and no G. Neither gives DAY_OF, so both take the 'TODAY' default.
  void SetUp() override {
    connection_.SetDatabaseName(*database_);
    connection_.SetParams(db::testing::TestParams());
    Run("DELETE FROM T");
    Run("INSERT INTO T (K, CODE, NAME, QTY, FLAG, G) VALUES (1, 'A', 'one', 5, 0, "
        "x'33221100554477668899AABBCCDDEEFF')");
    Run("INSERT INTO T (K, CODE, NAME, QTY, FLAG) VALUES (2, 'B', NULL, 5, 0)");
  }

  // Commits through write_, the session's update slot, so a read transaction started later sees
  // the change.
  void Run(const std::string& sql) {
    db::Transaction& tr = write_.Start();
    db::Statement(tr, sql).Execute(tr);
    write_.Commit();
  }

  // One read request through the provider, returned as the client would parse it.
  json Read(TDataSetProvider& provider, json params = json::object(),
            std::optional<std::string> command_text = std::nullopt) {
    PacketText sink;
    remote::ReadRequest r;
    r.params = std::move(params);
    r.command_text = std::move(command_text);
    provider.Read(r, sink);
    return sink.Packet();
  }

  // Sends the delta through the client's own JSON parser and writes the result as the client would
  // receive it, so the assertions check the wire form.
  json Apply(TDataSetProvider& provider, const json& delta, int max_errors = -1) {
    auto doc = remote::JsonDocument::Parse(delta.dump());
    remote::Delta d = remote::DeltaFromJson(doc->root());
    std::string text;
    remote::JsonWriter w(text);
    remote::WriteApplyResult(w, provider.Apply(d, max_errors), d.fields);
    return json::parse(text);
  }

  // A throwaway dataset on the same connection and slots that the test's providers use.
  json Rows(const std::string& sql) {
    ProviderDescription d;
    d.provider_name = "dspCheck";
    d.select_sql = sql;
    TDataSet dataset(d, connection_, read_, write_);
    TDataSetProvider provider(dataset);
    // A fresh read transaction sees what the applies committed.
    read_.Rollback();
    // Only the rows array is returned; a COUNT(*) arrives as text, e.g. "3".
    return Read(provider)["rows"];
  }

  static db::testing::TempFolder* folder_;
  static std::string* database_;
  // DBCon of a session, with the session's own transaction profiles.
  TSessionConnections session_;
  // These references are bound after session_ is built, because session_ is declared above them.
  db::Connection& connection_ = session_.DBCon();
  db::TransactionSlot& read_ = session_.ReadTransaction(connection_);
  db::TransactionSlot& write_ = session_.UpdateTransaction(connection_);
};
db::testing::TempFolder* ProviderEngineTest::folder_ = nullptr;
std::string* ProviderEngineTest::database_ = nullptr;

// The packet follows the field table: its order, kinds, flags and declared
// defaults, with text widths and database defaults from the columns.
TEST_F(ProviderEngineTest, PacketsFollowTheFieldTable) {
  ProviderDescription d;
  d.provider_name = "dspThing";
  d.select_sql = "SELECT G, K, NAME, CODE, QTY, FLAG, DAY_OF FROM T ORDER BY K";
  // The field table lists K first although the select text starts with G; the packet's fields
  // follow this table's order.
  d.fields = {
      {"K", FieldKind::kInteger, 0, remote::pfInUpdate | remote::pfInWhere | remote::pfInKey},
      {"CODE", FieldKind::kString, 2},
      {"NAME", FieldKind::kString, 12, remote::kDefaultProviderFlags, "declared"},
      {"QTY", FieldKind::kInteger, 0, 0, "7"},
      {"FLAG", FieldKind::kSmallInt},
      {"DAY_OF", FieldKind::kDate},
      {"G", FieldKind::kGuid}};
  TDataSet dataset(d, connection_, read_, write_);
  TDataSetProvider provider(dataset);
  json packet = Read(provider);
  json names = json::array();
  for (const json& f : packet["fields"]) names.push_back(f["name"]);
  EXPECT_EQ(names, json({"K", "CODE", "NAME", "QTY", "FLAG", "DAY_OF", "G"}));
  EXPECT_EQ(packet["fields"][0]["flags"], json({"pfInUpdate", "pfInWhere", "pfInKey"}));
  EXPECT_EQ(packet["fields"][1]["size"], 6);            // the column's width, not the declared 2
  EXPECT_EQ(packet["fields"][2]["default"], "nobody");  // the database's default wins
  EXPECT_EQ(packet["fields"][3]["default"], "0");
  // QTY was declared with flags 0 and keeps an empty list, while G, declared without flags, gets
  // pfInUpdate and pfInWhere.
  EXPECT_EQ(packet["fields"][3]["flags"], json::array());
  EXPECT_EQ(packet["fields"][4]["default"], "2");  // from the domain
  EXPECT_EQ(packet["fields"][5]["default"], "TODAY");
  EXPECT_EQ(packet["fields"][6], json::parse(R"({"name":"G","kind":"guid","size":38,
      "flags":["pfInUpdate","pfInWhere"],"default":null})"));
  json first = packet["rows"][0];
  // DAY_OF holds the date of the run, so only its length is checked before it is nulled for the
  // row comparison.
  EXPECT_EQ(first[5].get<std::string>().size(), 10u);  // filled by the database's default
  first[5] = nullptr;
  EXPECT_EQ(first, json::parse(std::string(R"([1,"A","one",5,0,null,")") + kGuid + "\"]"));
  // Row 2 was inserted without G, so it reads as null rather than as a GUID text.
  EXPECT_EQ(packet["rows"][1][6], nullptr);
  // Without taking database defaults over, the declared ones stay.
  d.take_database_defaults = false;
  json own = Read(provider);
  EXPECT_EQ(own["fields"][2]["default"], "declared");
  EXPECT_EQ(own["fields"][3]["default"], "7");
  // FLAG has no declared default, and with database defaults not taken over its domain's 2 no
  // longer shows.
  EXPECT_TRUE(own["fields"][4]["default"].is_null());
}

TEST_F(ProviderEngineTest, OwnStatementsBindNewAndOldValues) {
  ProviderDescription d;
  d.provider_name = "dspOwn";
  d.select_sql = "SELECT K, CODE, NAME FROM T";
  d.insert_sql = "INSERT INTO T (K, CODE, NAME) VALUES (:K, :CODE, :NEW_NAME)";
  // :OLD_K and :OLD_CODE take the row's values as the client read them; :K and :NAME take the new
  // ones.
  d.update_sql = "UPDATE T SET K = :K, NAME = :NAME WHERE K = :OLD_K AND CODE = :OLD_CODE";
  d.delete_sql = "DELETE FROM T WHERE K = :K";
  TDataSet dataset(d, connection_, read_, write_);
  TDataSetProvider provider(dataset);
  json fields =
      json::parse(R"([{"name":"K","kind":"integer"},{"name":"CODE","kind":"string","size":6},
                                {"name":"NAME","kind":"string","size":12}])");
  // Row 3 is inserted and deleted within the same delta, row 1 becomes 10 "ten", and the third
  // change's old CODE matches no row.
  json answer = Apply(provider, {{"fields", fields}, {"changes", json::parse(R"([
      {"type":"insert","values":[3,"C","three"]},
      {"type":"modify","old":[1,"A","one"],"changed":{"K":10,"NAME":"ten"}},
      {"type":"modify","old":[2,"WRONG",null],"changed":{"NAME":"unseen"}},
      {"type":"delete","old":[3,"C","three"]}])")}});
  // The own update whose WHERE matched nothing still counts as applied.
  EXPECT_EQ(answer, json::parse(R"({"errorCount":0,"rejected":[]})"));
  // Row 3 is gone again, row 2 is untouched, and row 1 now has key 10.
  EXPECT_EQ(Rows("SELECT K, NAME FROM T ORDER BY K"), json::parse(R"([[2,null],[10,"ten"]])"));
}

TEST_F(ProviderEngineTest, GeneratedStatementsFollowTheUpdateMode) {
  ProviderDescription d;
  d.provider_name = "dspGen";
  d.select_sql = "SELECT K, CODE, NAME, QTY FROM T";
  d.fields = {
      {"K", FieldKind::kInteger, 0, remote::pfInUpdate | remote::pfInWhere | remote::pfInKey},
      {"CODE", FieldKind::kString, 6},
      {"NAME", FieldKind::kString, 12},
      {"QTY", FieldKind::kInteger}};
  json fields =
      json::parse(R"([{"name":"K","kind":"integer","flags":["pfInUpdate","pfInWhere","pfInKey"]},
      {"name":"CODE","kind":"string","size":6},{"name":"NAME","kind":"string","size":12},
      {"name":"QTY","kind":"integer"}])");
  // Another session changed QTY after this client read the row.
  Run("UPDATE T SET QTY = 6 WHERE K = 1");
  json stale = json::parse(R"([{"type":"modify","old":[1,"A","one",5],"changed":{"NAME":"uno"}}])");
  struct Case {
    TUpdateMode mode;
    int errors;
  } cases[] = {{TUpdateMode::upWhereAll, 1},      // QTY is compared: the row is not found
               {TUpdateMode::upWhereChanged, 0},  // only the key and NAME are compared
               {TUpdateMode::upWhereKeyOnly, 0}};
  // A new dataset and provider for each mode. After the upWhereChanged case NAME is already "uno",
  // yet the upWhereKeyOnly case still passes because it compares only K.
  for (const auto& c : cases) {
    d.update_mode = c.mode;
    TDataSet dataset(d, connection_, read_, write_);
    TDataSetProvider provider(dataset);
    json answer = Apply(provider, {{"fields", fields}, {"changes", stale}});
    EXPECT_EQ(answer["errorCount"], c.errors) << answer.dump();
    if (c.errors) {
      EXPECT_EQ(answer["rejected"][0]["message"], "Record not found or changed by another user");
      // The rejection carries the row as it now is in the database: QTY 6, not the 5 the client
      // sent.
      EXPECT_EQ(answer["rejected"][0]["current"], json::parse(R"([1,"A","one",6])"));
    }
  }
  // A null old value is tested with IS NULL; a row matched twice is undone.
  d.update_mode = TUpdateMode::upWhereAll;
  TDataSet dataset(d, connection_, read_, write_);
  TDataSetProvider provider(dataset);
  EXPECT_EQ(Apply(provider, {{"fields", fields},
                             {"changes", json::parse(R"([{"type":"modify","old":[2,"B",null,5],
                                                          "changed":{"NAME":"two"}}])")}})
                ["errorCount"],
            0);
  EXPECT_EQ(Rows("SELECT NAME FROM T WHERE K = 2"), json::parse(R"([["two"]])"));
  // Without the key and NAME, a delete finds rows 2, 4 and 5 alike.
  Run("INSERT INTO T (K, CODE, QTY) VALUES (4, 'B', 5)");
  Run("INSERT INTO T (K, CODE, QTY) VALUES (5, 'B', 5)");
  // With K and NAME out of the WHERE, upWhereAll compares only CODE 'B' and QTY 5, which rows 2, 4
  // and 5 all share.
  d.fields[0].flags = 0;
  d.fields[2].flags = 0;
  TDataSet loose(d, connection_, read_, write_);
  TDataSetProvider loose_provider(loose);
  json many = Apply(loose_provider,
                    {{"fields", json::parse(R"([{"name":"K","kind":"integer","flags":[]},
                        {"name":"CODE","kind":"string","size":6},{"name":"NAME","kind":"string","size":12,"flags":[]},
                        {"name":"QTY","kind":"integer"}])")},
                     {"changes", json::parse(R"([{"type":"delete","old":[4,"B",null,5]}])")}});
  EXPECT_EQ(many["rejected"][0]["message"], "Update affected more than 1 record.");
  // Still 3 rows with CODE 'B': the delete touched all three and was undone.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM T WHERE CODE = 'B'"), json::parse(R"([["3"]])"));  // undone
}

TEST_F(ProviderEngineTest, GuidFieldsTravelAsText) {
  ProviderDescription d;
  d.provider_name = "dspGuid";
  d.select_sql = "SELECT K, G FROM T";
  d.update_mode = TUpdateMode::upWhereKeyOnly;
  d.fields = {
      {"K", FieldKind::kInteger, 0, remote::pfInUpdate | remote::pfInWhere | remote::pfInKey},
      {"G", FieldKind::kGuid}};
  TDataSet dataset(d, connection_, read_, write_);
  TDataSetProvider provider(dataset);
  json fields =
      json::parse(R"([{"name":"K","kind":"integer","flags":["pfInUpdate","pfInWhere","pfInKey"]},
                                {"name":"G","kind":"guid","size":38}])");
  // Modifies row 2 with a null old G; upWhereKeyOnly compares only K, so the old G does not
  // matter.
  auto change = [&](const char* guid) {
    return json{
        {"fields", fields},
        {"changes",
         json::array({{{"type", "modify"}, {"old", {2, nullptr}}, {"changed", {{"G", guid}}}}})}};
  };
  EXPECT_EQ(Apply(provider, change(kGuid))["errorCount"], 0);
  // The bytes are stored in the GUID structure's order.
  EXPECT_EQ(Rows("SELECT G = x'33221100554477668899AABBCCDDEEFF' FROM T WHERE K = 2"),
            json::parse("[[true]]"));
  json packet = Read(provider);
  // Row 2's G now reads back in the same text form it was written in.
  EXPECT_EQ(packet["rows"][1][1], kGuid);
  json bad = Apply(provider, change("{not-a-guid}"));
  EXPECT_EQ(bad["rejected"][0]["message"], "'{not-a-guid}' is not a valid GUID value");
  EXPECT_EQ(Apply(provider, change(""))["errorCount"], 0);  // empty: null
  EXPECT_TRUE(Read(provider)["rows"][1][1].is_null());
}

// AutoReWriteSqls: statements derived from the table's primary key when no
// key fields are set, regenerated when the select text changes.
TEST_F(ProviderEngineTest, DerivedStatementsUseTheTablesKey) {
  ProviderDescription d;
  d.provider_name = "dspAuto";
  // poUseQuoteChar makes the derived statements put table and column names in double quotes.
  d.options = poUseQuoteChar;
  d.auto_rewrite_sqls = true;
  d.can_change_sqls = true;
  // An own update statement that matches no row; with can_change_sqls set, the derivation replaces
  // it.
  d.update_sql = "UPDATE T SET NAME = 'replaced' WHERE 1 = 0";
  d.select_sql = "SELECT K, NAME FROM T";
  TDataSet dataset(d, connection_, read_, write_);
  TDataSetProvider provider(dataset);
  Read(provider);  // opening derives the statements
  // K comes from T's primary key because no key fields are set; the WHERE part uses its old value.
  EXPECT_EQ(dataset.UpdateSQL(), R"(UPDATE "T" SET "K" = :K, "NAME" = :NAME WHERE "K" = :OLD_K)");
  EXPECT_EQ(dataset.DeleteSQL(), R"(DELETE FROM "T" WHERE "K" = :OLD_K)");
  EXPECT_EQ(dataset.InsertSQL(), R"(INSERT INTO "T" ("K", "NAME") VALUES (:K, :NAME))");
  json fields =
      json::parse(R"([{"name":"K","kind":"integer"},{"name":"NAME","kind":"string","size":12}])");
  json answer = Apply(provider, {{"fields", fields}, {"changes", json::parse(R"([
      {"type":"modify","old":[1,"one"],"changed":{"NAME":"uno"}},
      {"type":"insert","values":[8,"eight"]},
      {"type":"delete","old":[2,null]}])")}});
  EXPECT_EQ(answer["errorCount"], 0);
  EXPECT_EQ(Rows("SELECT K, NAME FROM T ORDER BY K"), json::parse(R"([[1,"uno"],[8,"eight"]])"));
  // A new select text: derived again, for the columns it has.
  dataset.SetSelectSQL("SELECT K, CODE FROM T");
  Read(provider);
  EXPECT_EQ(dataset.UpdateSQL(), R"(UPDATE "T" SET "K" = :K, "CODE" = :CODE WHERE "K" = :OLD_K)");
  // Without CanChangeSQLs an own statement stays.
  d.can_change_sqls = false;
  TDataSet kept(d, connection_, read_, write_);
  TDataSetProvider kept_provider(kept);
  Read(kept_provider);
  EXPECT_EQ(kept.UpdateSQL(), "UPDATE T SET NAME = 'replaced' WHERE 1 = 0");
  // With no own delete statement, one is still derived even though the own update statement is
  // kept.
  EXPECT_FALSE(kept.DeleteSQL().empty());
}

TEST_F(ProviderEngineTest, OptionsRefuseWhatTheyForbid) {
  ProviderDescription d;
  d.provider_name = "dspLocked";
  d.select_sql = "SELECT K FROM T";
  d.options = poReadOnly;
  TDataSet dataset(d, connection_, read_, write_);
  TDataSetProvider provider(dataset);
  // poReadOnly shows in the packet head as readOnly true.
  EXPECT_TRUE(Read(provider)["readOnly"].get<bool>());
  try {
    Read(provider, json::object(), "SELECT CODE FROM T");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "CommandText changes are not allowed");
  }
  try {
    // Even an empty change list is refused, so the read-only check comes before any change is
    // looked at.
    Apply(provider, json::parse(R"({"fields":[{"name":"K","kind":"integer"}],"changes":[]})"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Cannot apply updates to a ReadOnly provider");
  }
}

}  // namespace
}  // namespace brevant
