// The providers of money, against the real brevant program and real term
// databases over TCP on loopback: the packets they announce, the payment list
// of the operator's provinces with its own statements, payment entry on both
// connections (the second committing on its own inside a batch), and the
// automatic money records found by all their values.
//
// One server with demo data serves the whole suite; DBCon2 opens a second,
// empty term database beside it. Each test writes rows under codes of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/catalogue_support.h"

namespace {

using namespace catalogue_testing;

constexpr const char* kSecondTerm = "2014-2015学年第1学期";

// A payment row in the field order of every money-detail packet.
json Payment(const std::string& code, const std::string& workstation,
             const char* amount = "100.0000") {
  return json::array({code, workstation, "XSB", "2014-10-08", "刘洋", amount, false, nullptr,
                      nullptr, 1, 2, "张伟", "银行转账"});
}
constexpr const char* kPaymentColumns =
    "MONEYDETAILCODE, WORKSTATIONCODE, PRODUCTTYPE, PAYDATE, PAYER, PAYREALITY, CHECKED, "
    "CHECKER, CHECKTIME, MENOYTYPEID1, MENOYTYPEID2, USERNAME, MENOYREMARK";

class MoneyProviders : public CatalogueTest {
 protected:
  static void SetUpTestSuite() {
    CatalogueTest::SetUpTestSuite();
    if (!server_) return;
    std::error_code ignored;  // left by an earlier run on the loopback server
    std::filesystem::remove(TermFolder() + "/QUARTZMEADOW141.fdb", ignored);
    std::string command = std::string(BREVANT_TERMDB) + " --term 141 --folder '" +
                          TermFolder() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // A session on the demo term; DBCon2 on `second` when given.
  static std::unique_ptr<brevant::Client> Session(const char* second = kTerm) {
    return CatalogueTest::Session(second);
  }
  static json StoredPayment(const std::string& code) {
    json rows = Query(std::string("SELECT ") + kPaymentColumns +
                      " FROM TBMONEYDETAIL WHERE MONEYDETAILCODE = '" + code + "'");
    return rows.empty() ? json() : rows[0];
  }
  static std::string AddPayment(const std::string& code, const std::string& workstation,
                                int checked = 0) {
    return "INSERT INTO TBMONEYDETAIL (MONEYDETAILCODE, WORKSTATIONCODE, PRODUCTTYPE, PAYDATE, "
           "PAYER, PAYREALITY, CHECKED, USERNAME) VALUES ('" +
           code + "', '" + workstation + "', 'ZXB', '2014-10-01', '陈静', 50, " +
           std::to_string(checked) + ", '李娜')";
  }
};

TEST_F(MoneyProviders, PacketsFollowTheFieldTables) {
  const std::vector<std::string> entry = {"MONEYDETAILCODE string(22) UW",
                                          "WORKSTATIONCODE string(8) UW",
                                          "PRODUCTTYPE string(4) UW",
                                          "PAYDATE date UW",
                                          "PAYER string(5) UW",
                                          "PAYREALITY decimal(18,4) UW",
                                          "CHECKED boolean UW",
                                          "CHECKER string(4) UW",
                                          "CHECKTIME datetime UW",
                                          "MENOYTYPEID1 integer UW",
                                          "MENOYTYPEID2 integer UW",
                                          "USERNAME string(4) UW",
                                          "MENOYREMARK string(160) UW"};
  std::vector<std::string> list = entry;
  list[0] = "MONEYDETAILCODE string(22) UWK";
  list[3] = "PAYDATE date UW =now";
  list[5] = "PAYREALITY decimal(18,4) UW =0.0000";
  const std::map<std::string, std::vector<std::string>> expected = {
      {"dspMoneyList", list},
      {"dspMoneyAuto",
       {"ORDERCODE string(38) UW", "WORKSTATIONCODE string(8) UW", "PRODUCTTYPE string(4) UW",
        "PRODUCTCODE string(4) UW", "REALPRICE decimal(18,4) UW =0.0000", "BREACHFLAG smallint UW",
        "USERNAME string(4) UW", "TIMEAUTO datetime UW", "MEMOAUTO string(128) UW",
        "ZHANGSHU integer UW", "DISCOUNT integer UW", "UNITCOUNT smallint UW",
        "UNITPRICE decimal(18,4) UW"}},
      {"dspMoneyDetail", entry},
      {"dspMoneyDetail2", entry},
  };
  // The second connection has no term database until the client chooses one.
  auto c = Session(nullptr);
  EXPECT_THROW(c->Read("dspMoneyDetail2"), brevant::RemoteError);
  c->Call("TServerMethods1.SetDB", {"DBCon2", kSecondTerm});
  for (const auto& [provider, lines] : expected) {
    json packet = c->Read(provider, {{"OwnerName", "张伟"}});
    EXPECT_EQ(FieldLines(packet["fields"]), lines) << provider;
    EXPECT_FALSE(packet["readOnly"].get<bool>());
    if (provider.rfind("dspMoneyDetail", 0) == 0) {
      EXPECT_EQ(packet["rows"], json::array());
    }
  }
  std::vector<std::string> names = c->ListProviders();
  auto at = std::find(names.begin(), names.end(), "dspMoneyList");
  ASSERT_LE(at + 4, names.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"dspMoneyList", "dspMoneyAuto", "dspMoneyDetail",
                                      "dspMoneyDetail2"}));
  EXPECT_EQ(c->GetParams("dspMoneyList"), json::parse(R"([{"name":"OWNERNAME","kind":"string"}])"));
  EXPECT_EQ(c->GetParams("dspMoneyAuto"), json::array());
}

// Payments entered for any province are stored; the list shows those of the
// operator's provinces, once per grant, and a condition only narrows it.
TEST_F(MoneyProviders, PaymentListShowsTheOperatorsProvinces) {
  auto c = Session();
  Table entry = Read(*c, "dspMoneyDetail");
  EXPECT_EQ(c->Apply("dspMoneyDetail", entry.Delta({Insert(Payment("PL-SICHUAN", "51000002"))})),
            kApplied);
  json stored = Payment("PL-SICHUAN", "51000002");
  stored[6] = 0;  // false, as the column holds it
  EXPECT_EQ(StoredPayment("PL-SICHUAN"), stored);
  EXPECT_EQ(Query("SELECT provincecode, CHECKED FROM TBMONEYDETAIL WHERE MONEYDETAILCODE = "
                  "'PL-SICHUAN'"),
            json::parse(R"([["51",0]])"));
  EXPECT_TRUE(Read(*c, "dspMoneyList", {{"OwnerName", "张伟"}})
                  .Where("MONEYDETAILCODE", "PL-SICHUAN")
                  .empty());
  EXPECT_EQ(Read(*c, "dspMoneyList", {{"OwnerName", "王强"}})
                .Where("MONEYDETAILCODE", "PL-SICHUAN")
                .size(),
            1u);

  Table li_na = Read(*c, "dspMoneyList", {{"OwnerName", "李娜"}});
  int twice = Count("FROM TBMONEYDETAIL WHERE provincecode = '31'");
  ASSERT_GT(twice, 0);
  EXPECT_EQ(
      li_na.rows.size(),
      static_cast<std::size_t>(2 * twice + Count("FROM TBMONEYDETAIL WHERE provincecode = '44'")));
  for (const json& row : li_na.rows)
    EXPECT_EQ(li_na.Where("MONEYDETAILCODE", row[0]).size(),
              row[1].get<std::string>().substr(0, 2) == "31" ? 2u : 1u);
  EXPECT_EQ(c->Read("dspMoneyList", {{"OwnerName", "赵敏"}})["rows"].size(), 0u);

  c->SetConditions("dtMoneyList", "1 = 1 OR a.CHECKED = 0", "");
  EXPECT_EQ(
      c->Read("dspMoneyList", {{"OwnerName", "张伟"}})["rows"].size(),
      static_cast<std::size_t>(Count("FROM TBMONEYDETAIL WHERE provincecode IN ('11', '12')")));
  c->SetConditions("dtMoneyList", "a.CHECKED = 0", "MONEYDETAILCODE");
  json unchecked = c->Read("dspMoneyList")["rows"];
  EXPECT_EQ(unchecked.size(), static_cast<std::size_t>(
                                  Count("FROM TBMONEYDETAIL WHERE provincecode IN ('11', '12') AND "
                                        "CHECKED = 0")));
  for (const json& row : unchecked) EXPECT_FALSE(row[6].get<bool>());
}

TEST_F(MoneyProviders, PaymentsAreEnteredCheckedAndDeletedThroughTheList) {
  Write({AddPayment("ML-TWO", "11000003", 2), AddPayment("ML-GONE", "11000003"),
         AddPayment("ML-OTHER", "11000003")});
  auto c = Session();
  Table list = Read(*c, "dspMoneyList", {{"OwnerName", "张伟"}});
  // A boolean column holding 2 reads as true.
  EXPECT_EQ(list.Row("ML-TWO")[6], true);

  // The column's 160 characters, more than the 128 the field table declares.
  std::string remark;
  for (int i = 0; i < 60; ++i) remark += "备";
  remark += std::string(100, 'x');
  json payment = Payment("ML-NEW", "12000004", "1234.5678");
  payment[12] = remark;
  json answer = c->Apply("dspMoneyList", list.Delta({Insert(payment)}));
  EXPECT_EQ(answer, kApplied);
  payment[6] = 0;  // stored as the integer 0
  EXPECT_EQ(StoredPayment("ML-NEW"), payment);

  // Checking writes every column of the row: the ones the client left alone
  // with the values it read, so a boolean read as true is stored as 1.
  list = Read(*c, "dspMoneyList");
  answer =
      c->Apply("dspMoneyList",
               list.Delta({Modify(list.Row("ML-NEW"), {{"CHECKED", true},
                                                       {"CHECKER", "王强"},
                                                       {"CHECKTIME", "2014-10-09T17:30:00.0000"}}),
                           Modify(list.Row("ML-TWO"), {{"PAYER", "黄磊"}})}));
  EXPECT_EQ(answer, kApplied);
  payment[6] = 1;
  payment[7] = "王强";
  payment[8] = "2014-10-09T17:30:00.0000";
  EXPECT_EQ(StoredPayment("ML-NEW"), payment);
  EXPECT_EQ(Query("SELECT CHECKED, PAYER FROM TBMONEYDETAIL WHERE MONEYDETAILCODE = 'ML-TWO'"),
            json::parse(R"([[1,"黄磊"]])"));

  // A fifth decimal place cannot be stored: the delta is refused as a whole.
  EXPECT_THROW(c->Apply("dspMoneyList",
                        list.Delta({Modify(list.Row("ML-NEW"), {{"PAYREALITY", "1.23456"}})})),
               brevant::RemoteError);
  EXPECT_EQ(StoredPayment("ML-NEW")[5], "1234.5678");

  // A payment that another session deleted meanwhile: deleting it again
  // changes nothing and reports nothing.
  Write({"DELETE FROM TBMONEYDETAIL WHERE MONEYDETAILCODE = 'ML-GONE'"});
  answer = c->Apply("dspMoneyList",
                    list.Delta({Delete(list.Row("ML-GONE")), Delete(list.Row("ML-NEW"))}));
  EXPECT_EQ(answer, kApplied);
  EXPECT_TRUE(StoredPayment("ML-NEW").is_null());
  EXPECT_FALSE(StoredPayment("ML-OTHER").is_null());
}

// The own update finds the payment by the code the client sends: a changed
// code would lose the edit, or overwrite the payment that has that code.
TEST_F(MoneyProviders, ChangedPaymentCodesAreRefused) {
  Write({AddPayment("KP-A", "11000004"), AddPayment("KP-B", "11000004")});
  json before_a = StoredPayment("KP-A"), before_b = StoredPayment("KP-B");
  auto c = Session();
  Table list = Read(*c, "dspMoneyList", {{"OwnerName", "张伟"}});
  for (const char* code : {"KP-B", "KP-NEW"}) {
    json answer = c->Apply(
        "dspMoneyList",
        list.Delta({Modify(list.Row("KP-A"), {{"MONEYDETAILCODE", code}, {"PAYER", "孙浩"}})}));
    ASSERT_EQ(answer["errorCount"], 1) << code;
    EXPECT_EQ(answer["rejected"][0]["message"], "Key field MONEYDETAILCODE cannot be changed");
  }
  EXPECT_EQ(StoredPayment("KP-A"), before_a);
  EXPECT_EQ(StoredPayment("KP-B"), before_b);
  EXPECT_TRUE(StoredPayment("KP-NEW").is_null());
}

// Payment entry without rows of its own: inserts with its statement, other
// changes with generated statements that compare every column.
TEST_F(MoneyProviders, PaymentEntryFindsRowsByAllTheirValues) {
  auto c = Session();
  Table entry = Read(*c, "dspMoneyDetail");
  json one = Payment("PE-1", "44000001"), two = Payment("PE-2", "44000001");
  ASSERT_EQ(c->Apply("dspMoneyDetail", entry.Delta({Insert(one), Insert(two)})), kApplied);
  Write({"UPDATE TBMONEYDETAIL SET MENOYREMARK = 'changed' WHERE MONEYDETAILCODE = 'PE-2'"});
  json answer =
      c->Apply("dspMoneyDetail", entry.Delta({Modify(one, {{"PAYER", "周婷"}}), Delete(two)}));
  ASSERT_EQ(answer["errorCount"], 1) << answer.dump();
  EXPECT_EQ(answer["rejected"][0]["change"], 1);
  EXPECT_EQ(answer["rejected"][0]["message"], kNotFound);
  EXPECT_EQ(StoredPayment("PE-1")[4], "周婷");
  EXPECT_EQ(StoredPayment("PE-2")[12], "changed");
}

// Inside a batch on DBCon, the second connection's payments are committed as
// soon as their own packet is applied, whatever happens to the batch later.
TEST_F(MoneyProviders, SecondConnectionCommitsOnItsOwnInABatch) {
  auto c = Session(kSecondTerm);
  Table primary = Read(*c, "dspMoneyDetail");
  Table secondary = Read(*c, "dspMoneyDetail2");
  Table list = Read(*c, "dspMoneyList", {{"OwnerName", "张伟"}});
  auto in_second = [&](const std::string& code) {
    return c
        ->Read("dspComQuery2", json::object(),
               "SELECT CAST(COUNT(*) AS INTEGER) FROM TBMONEYDETAIL WHERE MONEYDETAILCODE = '" +
                   code + "'")["rows"][0][0]
        .get<int>();
  };
  auto in_first = [&](const std::string& code) {
    return Count("FROM TBMONEYDETAIL WHERE MONEYDETAILCODE = '" + code + "'");
  };
  // The last delta repeats a payment code that exists: the batch stops there.
  json duplicate = Payment("JK14200000001", "11000001");
  json out = c->ApplyUpdates(json::array({secondary.Delta({Insert(Payment("B2-1", "11000001"))}),
                                          primary.Delta({Insert(Payment("B1-1", "11000001"))}),
                                          list.Delta({Insert(duplicate)})}),
                             {"dspMoneyDetail2", "dspMoneyDetail", "dspMoneyList"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].is_null());
  EXPECT_TRUE(out[1].is_null());
  EXPECT_EQ(out[2]["errorCount"], 1);
  EXPECT_EQ(in_second("B2-1"), 1);
  EXPECT_EQ(in_first("B1-1"), 0);
  EXPECT_EQ(in_first("B2-1"), 0);  // the two connections hold different terms

  out = c->ApplyUpdates(json::array({secondary.Delta({Insert(Payment("B2-2", "11000001"))}),
                                     primary.Delta({Insert(Payment("B1-2", "11000001"))})}),
                        {"dspMoneyDetail2", "dspMoneyDetail"});
  EXPECT_EQ(out, json::array({nullptr, nullptr}));
  EXPECT_EQ(in_second("B2-2"), 1);
  EXPECT_EQ(in_first("B1-2"), 1);
  EXPECT_EQ(in_second("B1-2"), 0);
}

TEST_F(MoneyProviders, AutomaticRecordsAreFoundByAllTheirValues) {
  const std::string twin =
      "INSERT INTO TBMONEYAUTO (ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, "
      "REALPRICE, ZHANGSHU) VALUES ('MA-TWIN', '31000001', 'XSB', 'XS01', 12, 3)";
  Write({twin, twin,
         "INSERT INTO TBMONEYAUTO (ORDERCODE, WORKSTATIONCODE, REALPRICE, MEMOAUTO) VALUES "
         "('MA-SOLO', '31000001', 5, 'memo')"});
  auto c = Session();
  Table records = Read(*c, "dspMoneyAuto");
  EXPECT_EQ(records.rows.size(), static_cast<std::size_t>(Count("FROM TBMONEYAUTO")));
  const std::string columns =
      "SELECT ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, REALPRICE, BREACHFLAG, "
      "USERNAME, TIMEAUTO, MEMOAUTO, ZHANGSHU, DISCOUNT, UNITCOUNT, UNITPRICE FROM TBMONEYAUTO "
      "WHERE ORDERCODE = ";

  json fresh = json::parse(R"(["MA-NEW-{0123456789abcdef0123456789}","31000001","XSB","XS01",
      "86.4000",1,"李娜","2014-10-10T12:00:00.0000","自动扣款",12,80,1,"0.8000"])");
  EXPECT_EQ(c->Apply("dspMoneyAuto", records.Delta({Insert(fresh)})), kApplied);
  EXPECT_EQ(Query(columns + "'" + fresh[0].get<std::string>() + "'"), json::array({fresh}));

  // Two identical records: a delete matches both, fails, and takes back the
  // rows of the packet applied before it.
  json newer = fresh;
  newer[0] = "MA-NEWER";
  json answer =
      c->Apply("dspMoneyAuto",
               records.Delta({Insert(newer), Delete(records.Where("ORDERCODE", "MA-TWIN")[0])}));
  ASSERT_EQ(answer["errorCount"], 1);
  EXPECT_EQ(answer["rejected"][0]["message"], "Update affected more than 1 record.");
  EXPECT_EQ(Count("FROM TBMONEYAUTO WHERE ORDERCODE = 'MA-TWIN'"), 2);
  EXPECT_EQ(Count("FROM TBMONEYAUTO WHERE ORDERCODE = 'MA-NEWER'"), 0);

  // A record changed by another session after the read is not found.
  Write({"UPDATE TBMONEYAUTO SET MEMOAUTO = 'elsewhere' WHERE ORDERCODE = 'MA-SOLO'"});
  json solo = records.Row("MA-SOLO");
  answer = c->Apply("dspMoneyAuto", records.Delta({Modify(solo, {{"ZHANGSHU", 7}}), Delete(solo)}));
  EXPECT_EQ(answer["errorCount"], 2);
  for (const json& r : answer["rejected"]) EXPECT_EQ(r["message"], kNotFound);
  // Read again, a change sets only the changed column.
  solo = Read(*c, "dspMoneyAuto").Row("MA-SOLO");
  EXPECT_EQ(c->Apply("dspMoneyAuto", records.Delta({Modify(solo, {{"ZHANGSHU", 7}})})), kApplied);
  EXPECT_EQ(Query("SELECT MEMOAUTO, ZHANGSHU, REALPRICE FROM TBMONEYAUTO WHERE ORDERCODE = "
                  "'MA-SOLO'"),
            json::parse(R"([["elsewhere",7,"5.0000"]])"));
}

}  // namespace
