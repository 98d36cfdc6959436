// The providers of workstations, contract terms, addresses, announcements,
// text messages and reference tables, against the real brevant program and a
// real term database over TCP on loopback. One server with demo data serves
// the suite; tests that change rows use their own codes and check the outcome
// in the database through the free-query providers. The reference-table
// fixtures and two column defaults are made in SetUpTestSuite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/catalogue_support.h"

namespace {

using namespace catalogue_testing;

class WorkstationProviders : public CatalogueTest {
 protected:
  static void SetUpTestSuite() {
    CatalogueTest::SetUpTestSuite();
    if (!server_) return;
    // Reference tables with a primary key, with only a unique key, with
    // neither, and a second one with a primary key.
    for (const char* table : {"BI_PK", "BI_UQ", "BI_NONE", "BI_OTHER"}) {
      std::string t = table;
      std::string key = t == "BI_UQ"     ? "K INTEGER, CODE VARCHAR(6) NOT NULL UNIQUE"
                        : t == "BI_NONE" ? "K INTEGER, CODE VARCHAR(6)"
                                         : "K INTEGER NOT NULL PRIMARY KEY, CODE VARCHAR(6)";
      Write({"CREATE TABLE " + t + " (" + key + ", NAME VARCHAR(10) DEFAULT 'none')"});
      std::vector<std::string> rows;
      for (int k = 1; k <= 6; ++k)
        rows.push_back("INSERT INTO " + t + " VALUES (" + std::to_string(k) + ", 'C" +
                       std::to_string(k) + "', 'row " + std::to_string(k) + "')");
      Write(rows);
    }
    Write({"ALTER TABLE TBSYSWORKSTATION ALTER COLUMN MEMOS SET DEFAULT '新站'",
           "ALTER TABLE TBSYSWDISCOUNT ALTER COLUMN DISCOUNT SET DEFAULT 75"});
  }
};

TEST_F(WorkstationProviders, PacketsFollowTheFieldTables) {
  auto c = Session();
  c->SetSQL("dtBaseInfo", "SELECT K, CODE, NAME FROM BI_PK", "", "BI_PK");
  const PacketCase cases[] = {
      {"dspWorkstation",
       // The database's default for MEMOS is taken over.
       {"WORKSTATIONCODE string(8) UWK", "PROVINCENAME string(8) UW", "PHONE string(11) UW",
        "NAME string(4) UW", "ISSMS boolean UW", "ISSTOP boolean UW", "QQ string(15) UW",
        "EMAIL string(38) UW", "MEMOS string(128) UW =新站", "IDCARD string(18) UW"},
       "FROM TBSYSWORKSTATION WHERE provincecode IN ('11', '12')"},
      {"dspWDiscount",
       // ... but not that for DISCOUNT.
       {"PROVINCENAME string(8) UW", "NAME string(4) -", "WORKSTATIONCODE string(8) UWK",
        "PRODUCTTYPE string(4) UWK", "PROVINCEREGION string(128) UW", "POPULATIONS integer UW",
        "DISCOUNT smallint UW", "ISFB boolean UW", "ISMONEYPRIORITY boolean UW",
        "FREEPAPER smallint UW", "UNITPRICE decimal(18,4) UW", "UNSUBSCRIBEDATE date UW",
        "PAPERBACK smallint UW", "BACKPENALTY decimal(18,4) UW", "INDICATOR1 float UW",
        "INDICATOR2 float UW", "CONTRACTNAME string(15) UW", "USERNAME string(4) UW",
        "UPDATETIME datetime UW"},
       "FROM TBSYSWDISCOUNT WHERE provincecode IN ('11', '12')"},
      {"dspWAddress",
       {"WORKSTATIONCODE string(8) UW", "ADDRESSEE string(10) UW", "ADDRESS string(60) UW",
        "TELEPHONE string(12) UW", "POSTALCODE string(15) UW", "USERNAME string(4) UW",
        "XIAN string(30) UW", "AUTOID integer UW"},
       "FROM TBSYSWORKSTATIONADDRESS WHERE provincecode IN ('11', '12')"},
      {"dspAnnouncement",
       {"ANNOUNCEMENTCODE string(22) UWK", "USERNAME string(4) UW", "ANNOUNCEMENTDATE datetime UW",
        "ANNOUNCEMENT string(128) UW"},
       "FROM TBANNOUNCEMENT"},
      {"dspSMSend",
       {"SMSID integer UW", "SMSTYPE boolean UW", "SMSSEND boolean UW", "MOBILEAREA string(50) UW",
        "SMSSTATUS string(38) UW", "NAME string(4) UW", "SMSTEL string(11) UW",
        "SMSTIME datetime UW", "SMSTEXT string(138) UW", "USERNAME string(4) UW"},
       "FROM TBSMSSend"},
      // The columns as the client's select gives them, without database defaults.
      {"dspBaseInfo", {"K integer UW", "CODE string(6) UW", "NAME string(10) UW"}, "FROM BI_PK"},
  };
  for (const PacketCase& k : cases) ExpectWritablePacket(*c, k);

  // IDCARD travels last, MOBILEAREA before SMSSTATUS: the values follow their fields.
  Table stations = Read(*c, "dspWorkstation");
  EXPECT_EQ(stations.First("WORKSTATIONCODE", "11000001").back(),
            Query("SELECT IDCARD FROM TBSYSWORKSTATION WHERE WORKSTATIONCODE = '11000001'")[0][0]);
  Table messages = Read(*c, "dspSMSend");
  json first = messages.First("SMSID", 1);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(json(std::vector<json>(first.begin(), first.begin() + 5)),
            json::parse(R"([1,true,false,"北京","已接收"])"));
  // Announcements newest first.
  std::vector<json> codes;
  Table announcements = Read(*c, "dspAnnouncement");
  for (const json& row : announcements.rows) codes.push_back(row[0]);
  EXPECT_EQ(json(codes), json::parse(R"(["GG14200000005","GG14200000004","GG14200000003",
                                         "GG14200000002","GG14200000001"])"));
}

TEST_F(WorkstationProviders, ListsFollowTheOperatorsProvinces) {
  auto c = Session();
  struct Case {
    const char* provider;
    const char* table;
  } cases[] = {{"dspWorkstation", "TBSYSWORKSTATION"},
               {"dspWDiscount", "TBSYSWDISCOUNT"},
               {"dspWAddress", "TBSYSWORKSTATIONADDRESS"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.provider);
    const std::string table = k.table;
    // 李娜 holds province 31 twice and 44 once; 赵敏 holds nothing.
    EXPECT_EQ(c->Read(k.provider, {{"ownername", "李娜"}})["rows"].size(),
              static_cast<std::size_t>(2 * Count("FROM " + table + " WHERE provincecode = '31'") +
                                       Count("FROM " + table + " WHERE provincecode = '44'")));
    EXPECT_EQ(c->Read(k.provider, {{"OwnerName", "赵敏"}})["rows"].size(), 0u);
    // Later reads without the parameter keep the last operator.
    EXPECT_EQ(c->Read(k.provider)["rows"].size(), 0u);
  }
}

TEST_F(WorkstationProviders, WorkstationsAreWrittenByTheirCode) {
  auto c = Session();
  Table packet = Read(*c, "dspWorkstation", {{"OwnerName", "张伟"}});
  json values = json::parse(R"(["11900001","北京","13900000001","测试",true,false,"12345",
                                 "t@example.cn","备注","110101199001011234"])");
  EXPECT_EQ(c->Apply("dspWorkstation", packet.Delta({Insert(values)})), kApplied);
  const std::string stored_sql =
      "SELECT WORKSTATIONCODE, PROVINCENAME, PHONE, NAME, ISSMS, ISSTOP, QQ, EMAIL, MEMOS, IDCARD, "
      "provincecode FROM TBSYSWORKSTATION WHERE WORKSTATIONCODE STARTING WITH '119'";
  EXPECT_EQ(Query(stored_sql), json::parse(R"([["11900001","北京","13900000001","测试",1,0,"12345",
                                                "t@example.cn","备注","110101199001011234","11"]])"));

  // A stored 2 reads as true; the update writes all nine columns, so it goes
  // back as 1, and the phone another session changed meanwhile goes back to
  // the value read.
  Write({"UPDATE TBSYSWORKSTATION SET ISSMS = 2 WHERE WORKSTATIONCODE = '11900001'"});
  packet = Read(*c, "dspWorkstation");
  json row = packet.First("WORKSTATIONCODE", "11900001");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row[packet.Col("ISSMS")], true);
  Write({"UPDATE TBSYSWORKSTATION SET PHONE = '0' WHERE WORKSTATIONCODE = '11900001'"});
  EXPECT_EQ(c->Apply("dspWorkstation", packet.Delta({Modify(row, {{"MEMOS", "新备注"}})})),
            kApplied);
  EXPECT_EQ(Query(stored_sql), json::parse(R"([["11900001","北京","13900000001","测试",1,0,"12345",
                                                "t@example.cn","新备注","110101199001011234","11"]])"));

  // A changed code is refused: the update would find, and overwrite, the
  // station that has the new code.
  const std::string neighbour_sql =
      "SELECT * FROM TBSYSWORKSTATION WHERE WORKSTATIONCODE = '11000002'";
  json neighbour = Query(neighbour_sql);
  json answer =
      c->Apply("dspWorkstation",
               packet.Delta({Modify(row, {{"WORKSTATIONCODE", "11000002"}, {"MEMOS", "lost"}}),
                             Modify(row, {{"WORKSTATIONCODE", "11900002"}, {"MEMOS", "lost"}})}));
  ASSERT_EQ(answer["errorCount"], 2);
  for (const json& r : answer["rejected"])
    EXPECT_EQ(r["message"], "Key field WORKSTATIONCODE cannot be changed");
  EXPECT_EQ(Query(neighbour_sql), neighbour);
  EXPECT_EQ(Query("SELECT WORKSTATIONCODE, MEMOS FROM TBSYSWORKSTATION WHERE WORKSTATIONCODE "
                  "STARTING WITH '119'"),
            json::parse(R"([["11900001","新备注"]])"));

  EXPECT_EQ(c->Apply("dspWorkstation", packet.Delta({Delete(row)})), kApplied);
  EXPECT_EQ(Count("FROM TBSYSWORKSTATION WHERE WORKSTATIONCODE STARTING WITH '119'"), 0);
}

TEST_F(WorkstationProviders, ContractTermsAreWrittenByStationAndType) {
  auto c = Session();
  Table packet = Read(*c, "dspWDiscount", {{"OwnerName", "张伟"}});
  // The station's province name and name are the client's to fill but are never written.
  json terms = json::parse(R"(["client","cli","11000001","TST","北京市海淀区",50000,80,true,false,
                                5,"0.8500","2015-01-15",3,"1.2500",1234.5,5000,"目标奖励合同",
                                "张伟","2014-12-01T10:00:00.0000"])");
  json orphan = terms;
  orphan[2] = "11999999";  // no such station
  EXPECT_EQ(c->Apply("dspWDiscount", packet.Delta({Insert(terms), Insert(orphan)})), kApplied);
  const std::string stored_sql =
      "SELECT WORKSTATIONCODE, PRODUCTTYPE, PROVINCEREGION, POPULATIONS, DISCOUNT, ISFB, "
      "ISMONEYPRIORITY, FREEPAPER, UNITPRICE, UNSUBSCRIBEDATE, PAPERBACK, BACKPENALTY, INDICATOR1, "
      "INDICATOR2, CONTRACTNAME, USERNAME, UPDATETIME FROM TBSYSWDISCOUNT WHERE PRODUCTTYPE = "
      "'TST' "
      "ORDER BY WORKSTATIONCODE";
  EXPECT_EQ(Query(stored_sql)[0],
            json::parse(R"(["11000001","TST","北京市海淀区",50000,80,1,0,5,"0.8500","2015-01-15",3,
                            "1.2500",1234.5,5000.0,"目标奖励合同","张伟","2014-12-01T10:00:00.0000"])"));

  // Listed with the station's own province name and name; the orphan is not listed.
  packet = Read(*c, "dspWDiscount");
  std::vector<json> listed = packet.Where("PRODUCTTYPE", "TST");
  ASSERT_EQ(listed.size(), 1u);
  json row = listed[0];
  json station =
      Query("SELECT PROVINCENAME, NAME FROM TBSYSWORKSTATION WHERE WORKSTATIONCODE = '11000001'");
  EXPECT_EQ(json::array({row[0], row[1]}), station[0]);
  EXPECT_EQ(Count("FROM TBSYSWDISCOUNT WHERE WORKSTATIONCODE = '11999999'"), 1);

  EXPECT_EQ(c->Apply("dspWDiscount", packet.Delta({Modify(row, {{"DISCOUNT", 70},
                                                                {"INDICATOR1", 99.25},
                                                                {"UNITPRICE", "0.9000"},
                                                                {"NAME", "改名"}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT DISCOUNT, INDICATOR1, UNITPRICE, POPULATIONS FROM TBSYSWDISCOUNT WHERE "
                  "WORKSTATIONCODE = '11000001' AND PRODUCTTYPE = 'TST'"),
            json::parse(R"([[70,99.25,"0.9000",50000]])"));
  EXPECT_EQ(station, Query("SELECT PROVINCENAME, NAME FROM TBSYSWORKSTATION WHERE "
                           "WORKSTATIONCODE = '11000001'"));

  // A changed key part is refused: the update would overwrite the terms
  // that have the new key.
  const std::string others_sql =
      "SELECT * FROM TBSYSWDISCOUNT WHERE WORKSTATIONCODE = '11999999' OR (WORKSTATIONCODE = "
      "'11000001' AND PRODUCTTYPE <> 'TST') ORDER BY WORKSTATIONCODE, PRODUCTTYPE";
  json others = Query(others_sql);
  json answer =
      c->Apply("dspWDiscount",
               packet.Delta({Modify(row, {{"PRODUCTTYPE", "XSB"}, {"DISCOUNT", 1}}),
                             Modify(row, {{"WORKSTATIONCODE", "11999999"}, {"DISCOUNT", 2}})}));
  ASSERT_EQ(answer["errorCount"], 2);
  EXPECT_EQ(answer["rejected"][0]["message"], "Key field PRODUCTTYPE cannot be changed");
  EXPECT_EQ(answer["rejected"][1]["message"], "Key field WORKSTATIONCODE cannot be changed");
  EXPECT_EQ(Query(others_sql), others);
  EXPECT_EQ(Query("SELECT DISCOUNT FROM TBSYSWDISCOUNT WHERE WORKSTATIONCODE = '11000001' AND "
                  "PRODUCTTYPE = 'TST'"),
            json::parse("[[70]]"));

  json orphan_row = orphan;  // as the client still holds it
  EXPECT_EQ(c->Apply("dspWDiscount", packet.Delta({Delete(row), Delete(orphan_row)})), kApplied);
  EXPECT_EQ(Count("FROM TBSYSWDISCOUNT WHERE PRODUCTTYPE = 'TST'"), 0);
}

// An address is found by the station and the address and addressee it was
// read with, so both can change in place; rows alike in those three change
// together.
TEST_F(WorkstationProviders, AddressesAreFoundByWhatTheyWereReadWith) {
  auto c = Session();
  Table packet = Read(*c, "dspWAddress", {{"OwnerName", "张伟"}});
  json twin =
      json::parse(R"(["11000001","T收件人","T-测试路1号","010-1","100001","张伟","海淀",7])");
  json other = twin;
  other[1] = "T另一人";
  EXPECT_EQ(c->Apply("dspWAddress", packet.Delta({Insert(twin), Insert(twin), Insert(other)})),
            kApplied);
  const std::string stored_sql =
      "SELECT WORKSTATIONCODE, ADDRESSEE, ADDRESS, TELEPHONE, POSTALCODE, USERNAME, XIAN, AUTOID "
      "FROM TBSYSWORKSTATIONADDRESS WHERE ADDRESS STARTING WITH 'T-' ORDER BY ADDRESSEE, AUTOID";
  EXPECT_EQ(Query(stored_sql), json::array({other, twin, twin}));

  packet = Read(*c, "dspWAddress");
  json row = packet.First("ADDRESSEE", "T收件人");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(
      c->Apply("dspWAddress",
               packet.Delta({Modify(
                   row, {{"ADDRESS", "T-新路2号"}, {"ADDRESSEE", "T新收件人"}, {"AUTOID", 8}})})),
      kApplied);
  json moved = twin;
  moved[1] = "T新收件人";
  moved[2] = "T-新路2号";
  moved[7] = 8;
  EXPECT_EQ(Query(stored_sql), json::array({other, moved, moved}));

  // A changed station addresses no row.
  json moved_row = moved;
  EXPECT_EQ(
      c->Apply("dspWAddress", packet.Delta({Modify(moved_row, {{"WORKSTATIONCODE", "11000002"},
                                                               {"TELEPHONE", "lost"}})})),
      kApplied);
  EXPECT_EQ(Query(stored_sql), json::array({other, moved, moved}));

  // One delete takes both twins; the other addressee stays until deleted too.
  EXPECT_EQ(c->Apply("dspWAddress", packet.Delta({Delete(moved_row)})), kApplied);
  EXPECT_EQ(Query(stored_sql), json::array({other}));
  EXPECT_EQ(c->Apply("dspWAddress", packet.Delta({Delete(other)})), kApplied);
  EXPECT_EQ(Count("FROM TBSYSWORKSTATIONADDRESS WHERE ADDRESS STARTING WITH 'T-'"), 0);
}

// Once read, dspAnnouncement applies statements derived from its key: the
// update writes every column and finds the row by the key alone. Before its
// first read it has none, and the generated statements compare the changed
// columns too.
TEST_F(WorkstationProviders, AnnouncementsUseStatementsDerivedFromTheKey) {
  auto read_first = Session();
  Table packet = Read(*read_first, "dspAnnouncement");
  json values = json::parse(R"(["T-ANN-1","张伟","2015-03-01T09:00:00.0000","开学通知"])");
  EXPECT_EQ(read_first->Apply("dspAnnouncement", packet.Delta({Insert(values)})), kApplied);
  const std::string stored_sql =
      "SELECT ANNOUNCEMENTCODE, USERNAME, ANNOUNCEMENTDATE, ANNOUNCEMENT FROM TBANNOUNCEMENT "
      "WHERE ANNOUNCEMENTCODE STARTING WITH 'T-ANN'";
  EXPECT_EQ(Query(stored_sql), json::array({values}));

  // Another session changes the author and the text meanwhile.
  Write(
      {"UPDATE TBANNOUNCEMENT SET USERNAME = '王强', ANNOUNCEMENT = '改' WHERE "
       "ANNOUNCEMENTCODE = 'T-ANN-1'"});
  auto not_read = Session();
  json answer =
      not_read->Apply("dspAnnouncement", packet.Delta({Modify(values, {{"USERNAME", "李娜"}})}));
  ASSERT_EQ(answer["errorCount"], 1);
  EXPECT_EQ(answer["rejected"][0]["message"], kNotFound);
  EXPECT_EQ(
      read_first->Apply("dspAnnouncement", packet.Delta({Modify(values, {{"USERNAME", "李娜"}})})),
      kApplied);
  EXPECT_EQ(Query(stored_sql),
            json::parse(R"([["T-ANN-1","李娜","2015-03-01T09:00:00.0000","开学通知"]])"));

  json stale = values;
  stale[3] = "whatever";
  EXPECT_EQ(read_first->Apply("dspAnnouncement", packet.Delta({Delete(stale)})), kApplied);
  EXPECT_EQ(Query(stored_sql), json::array());
  EXPECT_EQ(read_first->Execute("dspAnnouncement", std::string("FIB$GET_INTRANSACTION")),
            json({{"Active", false}}));
}

// The database numbers new messages; the client's SMSID is not written, and
// the update and delete find a message by the number the database gave it.
TEST_F(WorkstationProviders, MessagesAreNumberedByTheDatabase) {
  auto c = Session();
  Table packet = Read(*c, "dspSMSend");
  const int last_id = Query("SELECT MAX(SMSID) FROM TBSMSSend")[0][0].get<int>();
  json values = json::parse(R"([424242,false,false,"北京","待发送","测试","13900000002",
                                "2015-03-02T10:00:00.0000","T-短信","张伟"])");
  EXPECT_EQ(c->Apply("dspSMSend", packet.Delta({Insert(values)})), kApplied);
  EXPECT_EQ(Count("FROM TBSMSSend WHERE SMSID = 424242"), 0);
  json stored = Query(
      "SELECT SMSID, SMSTYPE, SMSSEND, MOBILEAREA, SMSSTATUS, NAME, SMSTEL, SMSTIME, SMSTEXT, "
      "USERNAME FROM TBSMSSend WHERE SMSTEXT = 'T-短信'");
  ASSERT_EQ(stored.size(), 1u);
  const int id = stored[0][0];
  EXPECT_GT(id, last_id);
  EXPECT_EQ(json(std::vector<json>(stored[0].begin() + 1, stored[0].end())),
            json::parse(R"([0,0,"北京","待发送","测试","13900000002","2015-03-02T10:00:00.0000",
                            "T-短信","张伟"])"));

  packet = Read(*c, "dspSMSend");
  json row = packet.First("SMSID", id);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(c->Apply("dspSMSend",
                     packet.Delta({Modify(row, {{"SMSSEND", true}, {"SMSSTATUS", "已发送"}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT SMSSEND, SMSSTATUS, SMSTEXT FROM TBSMSSend WHERE SMSID = " +
                  std::to_string(id)),
            json::parse(R"([[1,"已发送","T-短信"]])"));
  // A changed number is refused: the update would overwrite that message.
  json first = Query("SELECT * FROM TBSMSSend WHERE SMSID = 1");
  json answer = c->Apply("dspSMSend", packet.Delta({Modify(row, {{"SMSID", 1}})}));
  ASSERT_EQ(answer["errorCount"], 1);
  EXPECT_EQ(answer["rejected"][0]["message"], "Key field SMSID cannot be changed");
  EXPECT_EQ(Query("SELECT * FROM TBSMSSend WHERE SMSID = 1"), first);

  EXPECT_EQ(c->Apply("dspSMSend", packet.Delta({Delete(row)})), kApplied);
  EXPECT_EQ(Count("FROM TBSMSSend WHERE SMSTEXT = 'T-短信'"), 0);
}

// dspBaseInfo derives its statements when it opens: by the key fields the
// client set, else the table's primary key, else a unique key; with none,
// nothing is derived and a delete has nothing to find its row by, whatever
// was derived for the settings before. A delete of a row whose other values
// are stale tells which columns found it.
TEST_F(WorkstationProviders, ReferenceTablesUseStatementsDerivedFromTheirKey) {
  auto c = Session();
  EXPECT_THROW(c->Read("dspBaseInfo"), brevant::RemoteError);  // no select yet
  struct Case {
    const char* table;
    const char* key_fields;
    const char* stale_row;  // K, CODE, NAME as the client holds it
    const char* gone;       // the row the delete must have removed, or null
  } cases[] = {
      {"BI_PK", "", R"([1,"stale","stale"])", "K = 1"},
      {"BI_PK", "CODE", R"([99,"C2","stale"])", "CODE = 'C2'"},
      {"BI_NONE", "CODE", R"([99,"C1","stale"])", "CODE = 'C1'"},
      {"BI_NONE", "", R"([2,"C2","row 2"])", nullptr},
      {"BI_UQ", "", R"([99,"C1","stale"])", "CODE = 'C1'"},
      {"BI_NONE", "", R"([3,"C3","row 3"])", nullptr},  // right after another table
  };
  auto total = [&] {
    return std::stoi(Query("SELECT (SELECT COUNT(*) FROM BI_PK) + (SELECT COUNT(*) FROM BI_UQ) + "
                           "(SELECT COUNT(*) FROM BI_NONE) + (SELECT COUNT(*) FROM BI_OTHER) "
                           "FROM RDB$DATABASE")[0][0]
                         .get<std::string>());
  };
  for (const Case& k : cases) {
    const std::string table = k.table;
    SCOPED_TRACE(table + " by '" + k.key_fields + "'");
    c->SetSQL("dtBaseInfo", "SELECT K, CODE, NAME FROM " + table, k.key_fields, table);
    Table packet = Read(*c, "dspBaseInfo");
    const int before = total();
    json answer = c->Apply("dspBaseInfo", packet.Delta({Delete(json::parse(k.stale_row))}));
    if (k.gone) {
      EXPECT_EQ(answer, kApplied);
      EXPECT_EQ(Count("FROM " + table + " WHERE " + k.gone), 0);
      EXPECT_EQ(total(), before - 1);
    } else {
      ASSERT_EQ(answer["errorCount"], 1);
      EXPECT_EQ(answer["rejected"][0]["message"], "Unable to find record.  No key specified");
      EXPECT_EQ(total(), before);
    }
  }

  // The derived insert and update write every column of the table; the
  // update finds the row by the key's old value.
  c->SetSQL("dtBaseInfo", "SELECT K, CODE, NAME FROM BI_PK", "", "BI_PK");
  Table packet = Read(*c, "dspBaseInfo");
  EXPECT_EQ(c->Apply("dspBaseInfo", packet.Delta({Insert(json::parse(R"([50,"N50",null])")),
                                                  Modify(json::parse(R"([3,"stale","stale"])"),
                                                         {{"K", 30}, {"NAME", "thirty"}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT K, CODE, NAME FROM BI_PK WHERE K IN (3, 30, 50) ORDER BY K"),
            json::parse(R"([[30,"stale","thirty"],[50,"N50",null]])"));
}

// A packet applied after SetSQL but before the next read still runs the
// statements derived for the previous table; the read derives new ones.
TEST_F(WorkstationProviders, ReferenceStatementsChangeOnlyWhenTheDatasetOpens) {
  auto c = Session();
  c->SetSQL("dtBaseInfo", "SELECT K, CODE, NAME FROM BI_PK", "", "BI_PK");
  Table packet = Read(*c, "dspBaseInfo");
  c->SetSQL("dtBaseInfo", "SELECT K, CODE, NAME FROM BI_OTHER", "", "BI_OTHER");
  json change = packet.Delta({Modify(json::parse(R"([4,"C4","row 4"])"), {{"NAME", "changed"}})});
  auto names = [&] {
    return Query(
        "SELECT (SELECT NAME FROM BI_PK WHERE K = 4) || '/' || (SELECT NAME FROM "
        "BI_OTHER WHERE K = 4) FROM RDB$DATABASE")[0][0];
  };
  EXPECT_EQ(c->Apply("dspBaseInfo", change), kApplied);
  EXPECT_EQ(names(), "changed/row 4");
  c->Read("dspBaseInfo");
  EXPECT_EQ(c->Apply("dspBaseInfo", change), kApplied);
  EXPECT_EQ(names(), "changed/changed");

  // A select sent as command text keeps the update table and key fields.
  c->SetSQL("dtBaseInfo", "SELECT K, CODE, NAME FROM BI_OTHER", "CODE", "BI_OTHER");
  packet = Table::From(
      c->Read("dspBaseInfo", json::object(), "SELECT K, CODE, NAME FROM BI_OTHER WHERE K > 4"));
  EXPECT_EQ(packet.rows.size(), 2u);
  EXPECT_EQ(c->Apply("dspBaseInfo", packet.Delta({Delete(json::parse(R"([99,"C5","x"])"))})),
            kApplied);
  EXPECT_EQ(Count("FROM BI_OTHER WHERE CODE = 'C5'"), 0);
}

}  // namespace
