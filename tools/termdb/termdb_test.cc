// Tests of the term database schema and the demo data, on real embedded databases.
#include "tools/termdb/termdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "db/events.h"
#include "db/statement.h"
#include "db/testing.h"

namespace termdb {
namespace {

using db::ApplyScope;
using db::Connection;
using db::Cursor;
using db::FieldType;
using db::Statement;
using db::TransactionSlot;

// Columns and types every term database offers: tN text(N), s small integer (also booleans),
// i integer, b 64-bit integer, m money, f float, d date, ts date-time, g GUID, p provincecode.
const char* const kColumns[] = {
    "TBORDER: ORDERCODE t22, WORKSTATIONCODE t8, PRODUCTTYPE t4, PRODUCTCODE t4, ORDERDATE d, "
    "ORDERADDRESSEE t10, ORDERTEL t12, ORDERADDRESS t60, ORDERPOSTCODE t15, ORDERPRODUCTSE t5, "
    "ORDERPRODUCTBEGIN s, ORDERPRODUCTEND s, ORDERPRODUCTCOUNT i, SUPPORTPRODUCTCOUNT i, "
    "DISCOUNT s, UNITCOUNT s, UNITPRICE m, UPDATETIME ts, TOTALPRICE m, REALMONEY m, CGFLAG s, "
    "ORDERTYPE s, ORDERFLAG s, DELIVERYNUM t29, DELIVERYNUMLIST t100, ORDERSTATE s, "
    "ORDERCHECK s, USERNAME t4, USERNAME2 t4, CHECKTIME ts, ORDERREMARK t50, XIAN t30, "
    "PROVINCECODE p",
    "VWORDER: ORDERCODE t22, WORKSTATIONCODE t8, UNITPRICE m, ORDERSTATE s, XIAN t30, "
    "PRODUCTALIAS t20, TYPESTR t4, PROVINCECODE p",
    "VWWORKERPRODUCTCOUNT: WORKSTATIONCODE t8, PRODUCTCODE t4, PRODUCTNUM s, "
    "ORDERPRODUCTCOUNT b, ORDERTYPE1 b, ORDERTYPE2 b",
    "TBMONEYDETAIL: MONEYDETAILCODE t22, WORKSTATIONCODE t8, PRODUCTTYPE t4, PAYDATE d, "
    "PAYER t5, PAYREALITY m, CHECKED s, CHECKER t4, CHECKTIME ts, MENOYTYPEID1 i, "
    "MENOYTYPEID2 i, USERNAME t4, MENOYREMARK t160, PROVINCECODE p",
    "TBMONEYAUTO: ORDERCODE t38, WORKSTATIONCODE t8, PRODUCTTYPE t4, PRODUCTCODE t4, "
    "REALPRICE m, BREACHFLAG s, USERNAME t4, TIMEAUTO ts, MEMOAUTO t128, ZHANGSHU i, DISCOUNT i, "
    "UNITCOUNT s, UNITPRICE m",
    "TBPRODUCTINOUT: PRODUCTCODE t4, PRODUCTDATE ts, PRODUCTNUMS t5, PRODUCTCOUNT i, "
    "SUPPORTPRODUCTCOUNT i, USERNAME t5, PRODUCTREMARK t128",
    "TBPRODUCTDETAILS: PRODUCTDATE ts, PRODUCTCODE t4, PRODUCTNUM i, PRODUCTCOUNT i, "
    "SUPPORTPRODUCTCOUNT i, SOURCECODE t22",
    "TBPRODUCTDELIVERY: DELIVERYCODE t36, DELIVERYCODE2 g, WORKSTATIONCODE t8, "
    "SPECIALLINEDATE ts, PROCESSTIME ts, POSTCODE t15, TELEPHONE t12, ADDRESSEE t10, "
    "PRODUCTCODE t4, PRODUCTSE t8, PRODUCTCOUNT i, SUPPORTPRODUCTCOUNT i, ORDERTYPE s, "
    "USERNAME t5, PRINTNUM s, ADDRESS t60, ORDERCODES t256, PROVINCECODE p",
    "VWPRODUCTDELIVERY: DELIVERYCODE t36, DELIVERYCODE2 g, ORDERCODES t256, PRODUCTALIAS t20, "
    "TYPESTR t4, PROVINCECODE p",
    "TBBAOZHICB: ID i, PRODUCTTYPE t5, PRODUCTBANBEN t8, PRODUCTNJ t8, PRODUCTDA t8, "
    "PRODUCTHD t8, CBQB t128, PRODUCTMEMO t128",
    "TBSYSWORKSTATION: WORKSTATIONCODE t8, PROVINCENAME t8, PHONE t11, NAME t4, IDCARD t18, "
    "ISSMS s, ISSTOP s, QQ t15, EMAIL t38, MEMOS t128, PROVINCECODE p",
    "TBSYSWDISCOUNT: WORKSTATIONCODE t8, PRODUCTTYPE t4, PROVINCEREGION t128, POPULATIONS i, "
    "DISCOUNT s, ISFB s, ISMONEYPRIORITY s, FREEPAPER s, UNITPRICE m, UNSUBSCRIBEDATE d, "
    "PAPERBACK s, BACKPENALTY m, INDICATOR1 f, INDICATOR2 f, CONTRACTNAME t15, USERNAME t4, "
    "UPDATETIME ts, PROVINCECODE p",
    "TBSYSWORKSTATIONADDRESS: WORKSTATIONCODE t8, ADDRESSEE t10, ADDRESS t60, TELEPHONE t12, "
    "POSTALCODE t15, USERNAME t4, XIAN t30, AUTOID i, PROVINCECODE p",
    "TBSYSDISTRICTS: PROVINCECODE p, USERNAME t4",
    "TBANNOUNCEMENT: ANNOUNCEMENTCODE t22, USERNAME t4, ANNOUNCEMENTDATE ts, ANNOUNCEMENT t128",
    "TBSMSSEND: SMSID i, SMSTYPE s, SMSSEND s, SMSSTATUS t38, MOBILEAREA t50, NAME t4, "
    "SMSTEL t11, SMSTIME ts, SMSTEXT t138, USERNAME t4",
};

// Checks one kColumns type code against a field descriptor by its first letter. 't' covers both
// "ts" and the text lengths, so "ts" is tested before the digits are parsed: "t22" needs variable
// text with char_length 22. 'm' is a 64-bit integer with scale -4, so money keeps four decimal
// places. 'g' is fixed 16-byte text with charset id 1. 'p' accepts any type, and an unlisted
// letter gives false.
bool TypeMatches(const db::FieldDesc& f, const std::string& type) {
  switch (type[0]) {
    case 't':
      if (type == "ts") return f.type == FieldType::kTimestamp;
      return f.type == FieldType::kVarText && f.char_length == std::stoul(type.substr(1));
    case 's': return f.type == FieldType::kSmallInt && f.scale == 0;
    case 'i': return f.type == FieldType::kInteger && f.scale == 0;
    case 'b': return f.type == FieldType::kBigInt && f.scale == 0;
    case 'm': return f.type == FieldType::kBigInt && f.scale == -4;
    case 'f': return f.type == FieldType::kDouble;
    case 'd': return f.type == FieldType::kDate;
    case 'g': return f.type == FieldType::kText && f.length == 16 && f.charset == 1;
    case 'p': return true;
  }
  return false;
}

// Fixture that shares one term database across every TEST_F test in the suite, created once in
// SetUpTestSuite, while each test gets its own connection and write slot. Rows committed by one
// test stay in the file for later tests, so checks here read rows by their own keys or look only
// for a non-empty value.
class TermDbTest : public ::testing::Test {
 protected:
  // The engine is prepared before CreateTermDatabase runs. Year 14 and term 2 give a file name
  // ending in "142.fdb".
  static void SetUpTestSuite() {
    folder_ = new db::testing::TempFolder();
    name_ = (folder_->Path() / TermFileName(14, 2)).string();
    db::testing::PrepareEngineForTests();
    CreateTermDatabase(name_, db::testing::TestParams());
  }
  static void TearDownTestSuite() { delete folder_; }

  // Each test attaches with the role named rolename added to the shared test parameters.
  void SetUp() override {
    con_.SetDatabaseName(name_);
    std::vector<std::string> params = db::testing::TestParams();
    params.push_back("sql_role_name=rolename");
    con_.SetParams(params);
  }

  // Runs a query through the write slot, so it sees rows committed by the ApplyScope blocks, and
  // returns the first column of the first row as text.
  std::string One(const std::string& sql) {
    db::Transaction& tr = write_.Start();
    Statement statement(tr, sql);
    Cursor cursor = statement.Open(tr);
    EXPECT_TRUE(cursor.Next()) << sql;
    return cursor.Text(0);
  }

  static db::testing::TempFolder* folder_;
  static std::string name_;
  Connection con_{"DBCon"};
  // Declared after con_ because member initialisation follows declaration order, and
  // AddTransaction needs a constructed connection.
  TransactionSlot& write_ = con_.AddTransaction("trWrite", {"write", "nowait", "concurrency"},
                                                TransactionSlot::Use::kPerApply);
};

db::testing::TempFolder* TermDbTest::folder_ = nullptr;
std::string TermDbTest::name_;

// Each kColumns entry is split at ':' into a relation and comma-separated "NAME type" pairs.
// Preparing SELECT * yields the field descriptors without reading rows. Only the listed columns
// are checked, so extra columns pass. ASSERT_NE ends the test at the first missing column.
TEST_F(TermDbTest, EveryTableAndViewHasItsColumnsWithTheirTypes) {
  db::Transaction& tr = write_.Start();
  for (const char* column : kColumns) {
    std::string text(column);
    std::string relation = text.substr(0, text.find(':'));
    Statement select(tr, "SELECT * FROM " + relation);
    std::map<std::string, const db::FieldDesc*> by_name;
    for (const auto& f : select.Fields()) by_name[f.name] = &f;
    std::stringstream columns(text.substr(text.find(':') + 1));
    std::string item;
    while (std::getline(columns, item, ',')) {
      std::stringstream parts(item);
      std::string column, type;
      // operator>> skips the space left after each comma.
      parts >> column >> type;
      auto it = by_name.find(column);
      ASSERT_NE(it, by_name.end()) << relation << "." << column;
      EXPECT_TRUE(TypeMatches(*it->second, type)) << relation << "." << column << " " << type;
    }
  }
}

// Inserts rows that give only some columns, then checks the values the database supplies for the
// rest.
TEST_F(TermDbTest, DatabaseFillsItsColumns) {
  {
    ApplyScope apply(write_);
    for (const char* sql : {
             "INSERT INTO TBORDER (ORDERCODE, WORKSTATIONCODE) VALUES ('o1', '44000001')",
             "INSERT INTO TBORDER (ORDERCODE, WORKSTATIONCODE, provincecode) VALUES ('o2', "
             "'11000001', '99')",
             "INSERT INTO TBPRODUCTDELIVERY (WORKSTATIONCODE) VALUES ('31000001')",
             "INSERT INTO TBBAOZHICB (PRODUCTTYPE) VALUES ('XSB')",
             "INSERT INTO TBSMSSend (SMSTEXT) VALUES ('x')",
         }) {
      Statement statement(apply.Get(), sql);
      statement.Execute(apply.Get());
    }
    apply.Commit();
  }
  // Order o1 gets province "44", the first two characters of its workstation code '44000001'.
  EXPECT_EQ(One("SELECT provincecode FROM TBORDER WHERE ORDERCODE = 'o1'"), "44");
  // Order o2 was inserted with provincecode '99', yet the view reports "11", which matches its
  // workstation code '11000001'.
  EXPECT_EQ(One("SELECT provincecode FROM VWORDER WHERE ORDERCODE = 'o2'"), "11");
  EXPECT_EQ(One("SELECT ORDERCHECK FROM TBORDER WHERE ORDERCODE = 'o1'"), "2");
  // The generated delivery code is 36 characters long, and the province comes from '31000001'.
  // Concatenated as text they give "36" + "31" = "3631".
  EXPECT_EQ(One("SELECT CHAR_LENGTH(DELIVERYCODE) || provincecode FROM TBPRODUCTDELIVERY"),
            "3631");
  // ID and SMSID were not given in the inserts, so a non-empty value shows they were generated.
  EXPECT_NE(One("SELECT ID FROM TBBAOZHICB"), "");
  EXPECT_NE(One("SELECT SMSID FROM TBSMSSend"), "");
  {
    ApplyScope apply(write_);
    Statement statement(apply.Get(), "UPDATE TBORDER SET WORKSTATIONCODE = '51000009' WHERE "
                                     "ORDERCODE = 'o1'");
    statement.Execute(apply.Get());
    apply.Commit();
  }
  // Changing the workstation code to '51000009' moves the order's province to "51".
  EXPECT_EQ(One("SELECT provincecode FROM TBORDER WHERE ORDERCODE = 'o1'"), "51");
}

// The listener is created before the inserts so that it catches their events. Its callback may run
// on another thread, so counts is only read or written under the mutex.
TEST_F(TermDbTest, InsertsPostTheirEvents) {
  std::mutex mutex;
  std::map<std::string, int> counts;
  db::EventListener listener(con_, {"new_announce", "SMS_Rev", "SMS_Send"},
                             [&](const std::string& name, int count) {
                               std::lock_guard<std::mutex> lock(mutex);
                               counts[name] += count;
                             });
  {
    ApplyScope apply(write_);
    for (const char* sql : {
             "INSERT INTO TBANNOUNCEMENT (ANNOUNCEMENTCODE) VALUES ('a1')",
             "INSERT INTO TBSMSSend (SMSTYPE) VALUES (1)",
             "INSERT INTO TBSMSSend (SMSTYPE) VALUES (2)",
             "INSERT INTO TBSMSSend (SMSTYPE) VALUES (0)",
         }) {
      Statement statement(apply.Get(), sql);
      statement.Execute(apply.Get());
    }
    apply.Commit();
  }
  // One announcement gives one new_announce event. Of the three SMS inserts, two must count as
  // SMS_Rev and one as SMS_Send.
  std::map<std::string, int> expected{{"new_announce", 1}, {"SMS_Rev", 2}, {"SMS_Send", 1}};
  // Events arrive asynchronously after the commit, so the map is polled up to 100 times at 20 ms
  // intervals, about two seconds in all, before the final comparison.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (counts == expected) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  listener.Stop();
  EXPECT_EQ(counts, expected);
}

// Uses its own database file, so the demo rows do not mix with the rows of the fixture's shared
// database.
TEST(TermDbDemo, FillsEveryKindOfRow) {
  db::testing::TempFolder folder;
  std::string name = (folder.Path() / TermFileName(15, 1)).string();
  db::testing::PrepareEngineForTests();
  CreateTermDatabase(name, db::testing::TestParams());
  Connection con("DBCon");
  con.SetDatabaseName(name);
  con.SetParams(db::testing::TestParams());
  // DemoSize{300, 2} asks for 300 orders and 2 workstations per province. A workstation count of
  // 10 fits five provinces at 2 each.
  DemoCounts counts = FillDemoData(con, DemoSize{300, 2});
  EXPECT_EQ(counts.orders, 300);
  EXPECT_EQ(counts.workstations, 10);
  EXPECT_GT(counts.payments, 0);
  EXPECT_GT(counts.deliveries, 0);

  // A separate read-committed slot of kind kKeptRead. Start opens the transaction once, and
  // Current reuses it for each cursor.
  TransactionSlot& read = con.AddTransaction(
      "trRead", {"read", "nowait", "rec_version", "read_committed"},
      TransactionSlot::Use::kKeptRead);
  auto one = [&](const std::string& sql) {
    Statement statement(read.Start(), sql);
    Cursor cursor = statement.Open(read.Current());
    EXPECT_TRUE(cursor.Next());
    return cursor.Text(0);
  };
  // ORDERSTATE * 10 + ORDERTYPE gives one value per state and type pair while ORDERTYPE stays
  // below 10; for example, state 3 with type 2 gives 32. The result 25 counts the distinct pairs.
  EXPECT_EQ(one("SELECT COUNT(DISTINCT ORDERSTATE * 10 + ORDERTYPE) FROM TBORDER"), "25");
  // The province granted twice to one operator is stored as two rows, so the count is 2.
  EXPECT_EQ(one("SELECT COUNT(*) FROM tbsysdistricts WHERE USERNAME = '李娜' AND "
                "provincecode = '31'"),
            "2");
  // Every demo order resolves a province, and every row of the view resolves a product alias.
  EXPECT_EQ(one("SELECT COUNT(*) FROM TBORDER WHERE provincecode IS NULL"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM VWORDER WHERE PRODUCTALIAS IS NULL"), "0");
  EXPECT_NE(one("SELECT COUNT(*) FROM TBMONEYAUTO"), "0");
  EXPECT_NE(one("SELECT COUNT(*) FROM VWWORKERPRODUCTCOUNT"), "0");
  // Year 100 is outside 0 to 99 and throws. Year 9 is zero-padded to "09", and term 1 follows it.
  EXPECT_THROW(TermFileName(100, 1), std::invalid_argument);
  EXPECT_EQ(TermFileName(9, 1), "QUARTZMEADOW091.fdb");
}

}  // namespace
}  // namespace termdb
