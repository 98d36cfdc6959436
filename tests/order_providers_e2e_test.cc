// The providers of orders, against the real brevant program and a real
// term database over TCP on loopback: the packets they announce, the
// province filter in the join, the order-state rule as the database applies
// it when a statement runs, the checking list's labels, repricing, delivery
// bookkeeping, the copies per product number, and two sessions racing on one order.
//
// One server with demo data serves the whole suite; each test writes its
// fixture rows under order codes of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/catalogue_support.h"

namespace {

using namespace catalogue_testing;

class OrderProviders : public CatalogueTest {
 protected:
  // Rows found by their order code.
  static Table Read(brevant::Client& c, const std::string& provider,
                    const json& params = json::object()) {
    return Table::From(c.Read(provider, params), "ORDERCODE");
  }
  // An order of province 11 (granted to 张伟) with a remark to watch.
  static std::string AddOrder(const std::string& code, int state, int check = 2, int type = 0,
                              const std::string& workstation = "11000001") {
    return "INSERT INTO TBORDER (ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, "
           "ORDERPRODUCTBEGIN, ORDERPRODUCTEND, ORDERPRODUCTCOUNT, TOTALPRICE, ORDERTYPE, "
           "ORDERSTATE, ORDERCHECK, ORDERREMARK) VALUES ('" +
           code + "', '" + workstation + "', 'XSB', 'XS01', 1, 4, 10, 32, " + std::to_string(type) +
           ", " + std::to_string(state) + ", " + std::to_string(check) + ", 'before')";
  }
  static json OrderColumns(const std::string& code, const std::string& columns) {
    json rows = Query("SELECT " + columns + " FROM TBORDER WHERE ORDERCODE = '" + code + "'");
    return rows.empty() ? json() : rows[0];
  }
};

TEST_F(OrderProviders, PacketsFollowTheFieldTables) {
  auto c = Session();
  const std::map<std::string, std::vector<std::string>> expected = {
      {"dspOrder",
       {"ORDERCODE string(22) UWK",
        "WORKSTATIONCODE string(8) UW",
        "PRODUCTCODE string(4) UW",
        "ORDERDATE date UW",
        "ORDERADDRESSEE string(10) UW",
        "ORDERADDRESS string(60) UW",
        "ORDERTEL string(12) UW",
        "ORDERPOSTCODE string(15) UW",
        "ORDERPRODUCTSE string(5) UW",
        "ORDERPRODUCTBEGIN smallint UW",
        "ORDERPRODUCTEND smallint UW",
        "SUPPORTPRODUCTCOUNT integer UW =0",
        "ORDERPRODUCTCOUNT integer UW =0",
        "TOTALPRICE decimal(18,4) UW =0.0000",
        "ORDERTYPE smallint UW",
        "ORDERFLAG smallint UW =0",
        "DELIVERYNUM string(29) UW",
        "DELIVERYNUMLIST string(100) UW",
        "ORDERSTATE smallint UW =0",
        "ORDERCHECK smallint UW =2",
        "USERNAME string(4) UW",
        "USERNAME2 string(4) UW",
        "CHECKTIME datetime UW",
        "ORDERREMARK string(50) UW",
        "CGFLAG smallint UW",
        "PRODUCTTYPE string(4) UW",
        "PRODUCTALIAS string(20) UW",
        "TYPESTR string(4) UW",
        "DISCOUNT smallint UW",
        "UNITPRICE decimal(18,4) UW =0.0000",
        "UNITCOUNT smallint UW",
        "UPDATETIME datetime UW",
        "XIAN string(30) UW"}},
      {"dspOrderCheck", {"ORDERCHECK integer UW =2",       "USERNAME2 string(4) UW",
                         "CHECKTIME datetime UW",          "TOTALPRICE decimal(18,4) UW =0.0000",
                         "ORDERCODE string(22) UWK",       "WORKSTATIONCODE string(8) -",
                         "PRODUCTCODE string(4) -",        "ORDERPOSTCODE string(15) UW",
                         "ORDERDATE date - =TODAY",        "ORDERADDRESS string(60) -",
                         "ORDERADDRESSEE string(10) -",    "ORDERPRODUCTSE string(5) UW",
                         "ORDERPRODUCTBEGIN smallint -",   "ORDERPRODUCTEND smallint -",
                         "ORDERPRODUCTCOUNT integer - =0", "SUPPORTPRODUCTCOUNT integer - =0",
                         "ORDERTYPE string(4) -",          "ORDERFLAG smallint - =0",
                         "DELIVERYNUM string(29) -",       "ORDERSTATE string(6) -",
                         "USERNAME string(4) -",           "ORDERREMARK string(50) -",
                         "PRODUCTTYPE string(4) -",        "DISCOUNT smallint UW",
                         "UNITCOUNT smallint UW",          "UNITPRICE decimal(18,4) UW =0.0000",
                         "UPDATETIME datetime UW",         "XIAN string(30) UW"}},
      {"dspOrderChange",
       {"ORDERCODE string(22) UW", "WORKSTATIONCODE string(8) UW", "PRODUCTTYPE string(4) UW",
        "PRODUCTCODE string(4) UW", "ORDERPRODUCTBEGIN smallint UW", "ORDERPRODUCTEND smallint UW",
        "ORDERPRODUCTCOUNT integer UW", "DISCOUNT smallint UW", "UNITCOUNT smallint UW",
        "UNITPRICE decimal(18,4) UW", "UPDATETIME datetime UW", "TOTALPRICE decimal(18,4) UW",
        "REALMONEY decimal(18,4) UW", "ORDERREMARK string(50) UW"}},
      {"dspOrderDelivery", {"DELIVERYNUM string(29) UW",
                            "DELIVERYNUMLIST string(100) UW",
                            "ORDERSTATE smallint UW",
                            "ORDERCODE string(22) UWK",
                            "WORKSTATIONCODE string(8) -",
                            "PRODUCTTYPE string(4) -",
                            "PRODUCTCODE string(4) -",
                            "ORDERPOSTCODE string(15) UW",
                            "ORDERDATE date -",
                            "ORDERADDRESSEE string(10) -",
                            "ORDERTEL string(12) -",
                            "ORDERADDRESS string(60) -",
                            "ORDERPRODUCTBEGIN smallint -",
                            "ORDERPRODUCTEND smallint -",
                            "ORDERPRODUCTCOUNT integer -",
                            "SUPPORTPRODUCTCOUNT integer -",
                            "ORDERTYPE smallint -",
                            "TYPESTR string(4) UW",
                            "PRODUCTALIAS string(20) UW",
                            "DISCOUNT smallint UW",
                            "UNITCOUNT smallint UW",
                            "UNITPRICE decimal(18,4) UW"}},
      {"dspVWorkerProductCount",
       {"PRODUCTNUM smallint UW", "ORDERPRODUCTCOUNT decimal(18,0) UW",
        "ORDERPRODUCTCOUNT1 decimal(18,0) UW", "ORDERPRODUCTCOUNT2 decimal(18,0) UW"}},
  };
  for (const auto& [provider, lines] : expected) {
    json packet = c->Read(provider, {{"OwnerName", "张伟"}});
    EXPECT_EQ(FieldLines(packet["fields"]), lines) << provider;
    EXPECT_EQ(packet["readOnly"].get<bool>(), provider == "dspVWorkerProductCount") << provider;
  }
  std::vector<std::string> names = c->ListProviders();
  auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name); };
  ASSERT_NE(at("dspOrder"), names.end());
  EXPECT_EQ(std::vector<std::string>(at("dspOrder"), at("dspOrder") + 5),
            (std::vector<std::string>{"dspOrder", "dspOrderCheck", "dspOrderChange",
                                      "dspOrderDelivery", "dspVWorkerProductCount"}));
  // The read parameters are those of the select texts.
  EXPECT_EQ(c->GetParams("dspOrder"), json::parse(R"([{"name":"OWNERNAME","kind":"string"}])"));
  EXPECT_EQ(c->GetParams("dspVWorkerProductCount").size(), 4u);
  // Only the copies per product number accept a command text.
  EXPECT_THROW(c->Read("dspOrder", json::object(), std::string("SELECT 1 FROM RDB$DATABASE")),
               brevant::RemoteError);
}

// The filter sits in the join: a grant held twice shows rows twice, an
// operator without grants sees nothing, and a condition narrows the rows
// but cannot lift the filter.
TEST_F(OrderProviders, ProvinceFilterSitsInTheJoin) {
  Write({AddOrder("PF-NOPROVINCE", 0, 0, 0, "11000001"),
         "UPDATE TBORDER SET WORKSTATIONCODE = NULL WHERE ORDERCODE = 'PF-NOPROVINCE'"});
  ASSERT_EQ(Query("SELECT provincecode FROM TBORDER WHERE ORDERCODE = 'PF-NOPROVINCE'"),
            json::parse("[[null]]"));
  struct Case {
    const char* provider;
    const char* only;  // the orders the list can show at all
  } cases[] = {
      {"dspOrder", "1=1"}, {"dspOrderCheck", "ORDERCHECK = 0"}, {"dspOrderDelivery", "1=1"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.provider);
    auto c = Session();
    // The first read of a session without OwnerName: the parameter is null.
    EXPECT_EQ(c->Read(k.provider)["rows"].size(), 0u);
    std::string where = std::string("FROM TBORDER WHERE ") + k.only + " AND provincecode ";
    int li_na = Count(where + "= '31'") * 2 + Count(where + "= '44'");
    ASSERT_GT(li_na, 0);
    Table rows = Read(*c, k.provider, {{"OwnerName", "李娜"}});
    EXPECT_EQ(rows.rows.size(), static_cast<std::size_t>(li_na));
    // Every order of province 31 twice, of 44 once.
    std::map<std::string, int> seen;
    for (const json& row : rows.rows) ++seen[row[rows.Col("ORDERCODE")].get<std::string>()];
    for (const auto& [code, times] : seen) {
      std::string province =
          Query("SELECT provincecode FROM TBORDER WHERE ORDERCODE = '" + code + "'")[0][0]
              .get<std::string>();
      EXPECT_EQ(times, province == "31" ? 2 : 1) << code;
    }
    // A later read without OwnerName keeps the last value.
    EXPECT_EQ(c->Read(k.provider)["rows"].size(), static_cast<std::size_t>(li_na));
    for (const char* nobody : {"赵敏", "无名"})
      EXPECT_EQ(c->Read(k.provider, {{"OwnerName", nobody}})["rows"].size(), 0u) << nobody;

    // Conditions narrow the rows of 张伟's provinces, and never widen them.
    std::string dataset = std::string("dt") + (k.provider + 3);
    c->SetConditions(dataset, "ORDERPRODUCTCOUNT < 100 OR 1 = 1", "");
    int zhang = Count(where + "IN ('11', '12')");
    EXPECT_EQ(c->Read(k.provider, {{"OwnerName", "张伟"}})["rows"].size(),
              static_cast<std::size_t>(zhang));
    c->SetConditions(dataset, "a.ORDERPRODUCTCOUNT < 100", "");
    EXPECT_EQ(
        c->Read(k.provider)["rows"].size(),
        static_cast<std::size_t>(Count(where + "IN ('11', '12') AND ORDERPRODUCTCOUNT < 100")));
    // An order without a province is in nobody's list.
    for (const char* name : {"张伟", "李娜", "王强", "赵敏"})
      EXPECT_TRUE(
          Read(*c, k.provider, {{"OwnerName", name}}).Where("ORDERCODE", "PF-NOPROVINCE").empty());
  }
  // Repricing has no filter: every order of the term.
  auto c = Session();
  EXPECT_EQ(c->Read("dspOrderChange")["rows"].size(),
            static_cast<std::size_t>(Count("FROM TBORDER")));
}

// The state rule is in the statements' WHERE clauses: the database decides by
// the state stored when the statement runs. A change it refuses fails the row
// (and leaves the order as it was); delivery bookkeeping writes in any state.
TEST_F(OrderProviders, OrderStateRuleDecidesEveryUpdateAndDelete) {
  enum Action { kEdit, kEditToInterrupted, kDelete };
  struct Case {
    int stored;
    Action action;
    bool applied;
  } cases[] = {
      {0, kEdit, true},
      {0, kEditToInterrupted, true},
      {0, kDelete, true},
      {1, kEdit, false},
      {1, kEditToInterrupted, true},
      {1, kDelete, false},
      {2, kEdit, false},
      {2, kEditToInterrupted, false},
      {2, kDelete, false},
      {3, kEdit, false},
      {3, kEditToInterrupted, false},
      {3, kDelete, false},
      {4, kEdit, true},
      {4, kEditToInterrupted, true},
      {4, kDelete, true},
      {7, kEdit, false},
      {7, kDelete, false},
  };
  auto code = [](std::size_t i) { return "SR-" + std::to_string(i); };
  std::vector<std::string> fixture;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fixture.push_back(AddOrder(code(i), cases[i].stored));
    fixture.push_back(AddOrder(code(i) + "-D", cases[i].stored));
  }
  Write(fixture);

  auto c = Session();
  Table orders = Read(*c, "dspOrder", {{"OwnerName", "张伟"}});
  std::vector<json> changes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    json old = orders.Row(code(i));
    if (cases[i].action == kDelete)
      changes.push_back(Delete(old));
    else if (cases[i].action == kEdit)
      changes.push_back(Modify(old, {{"ORDERREMARK", "after"}, {"ORDERPRODUCTCOUNT", 11}}));
    else
      changes.push_back(Modify(old, {{"ORDERREMARK", "after"}, {"ORDERSTATE", 3}}));
  }
  json answer = c->Apply("dspOrder", orders.Delta(changes));

  std::map<std::size_t, json> rejected;
  for (const json& r : answer["rejected"]) rejected[r["change"].get<std::size_t>()] = r;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(code(i));
    json stored = OrderColumns(code(i), "ORDERSTATE, ORDERREMARK, ORDERPRODUCTCOUNT");
    if (!k.applied) {
      EXPECT_EQ(stored, json({k.stored, "before", 10}));
      ASSERT_EQ(rejected.count(i), 1u);
      EXPECT_EQ(rejected[i]["message"], kNotFound);
      // The rejected row carries the order as it stands, state included.
      EXPECT_EQ(rejected[i]["current"][orders.Col("ORDERSTATE")], k.stored);
      continue;
    }
    EXPECT_EQ(rejected.count(i), 0u);
    if (k.action == kDelete)
      EXPECT_TRUE(stored.is_null());
    else if (k.action == kEdit)
      EXPECT_EQ(stored, json({k.stored, "after", 11}));
    else
      EXPECT_EQ(stored, json({3, "after", 10}));
  }
  EXPECT_EQ(answer["errorCount"], rejected.size());

  // Delivery bookkeeping moves the state on from any state, and writes only
  // its three columns.
  Table deliveries = Read(*c, "dspOrderDelivery", {{"OwnerName", "张伟"}});
  changes.clear();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    changes.push_back(Modify(deliveries.Row(code(i) + "-D"), {{"ORDERSTATE", 2},
                                                              {"DELIVERYNUM", "FH-" + code(i)},
                                                              {"DELIVERYNUMLIST", "FH-1,FH-2"},
                                                              {"DISCOUNT", 55}}));
  EXPECT_EQ(c->Apply("dspOrderDelivery", deliveries.Delta(changes)), kApplied);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(OrderColumns(code(i) + "-D", "ORDERSTATE, DELIVERYNUM, DELIVERYNUMLIST, DISCOUNT"),
              json({2, "FH-" + code(i), "FH-1,FH-2", nullptr}));
}

TEST_F(OrderProviders, OrderEntryInsertsWhatTheClientSends) {
  auto c = Session();
  Table orders = Read(*c, "dspOrder", {{"OwnerName", "张伟"}});
  auto values = [&](const std::string& code, int check) {
    json row = json::array();
    std::map<std::string, json> v = {{"ORDERCODE", code},
                                     {"WORKSTATIONCODE", "12000003"},
                                     {"PRODUCTCODE", "ZX01"},
                                     {"ORDERDATE", "2014-09-15"},
                                     {"ORDERADDRESSEE", "刘洋"},
                                     {"ORDERADDRESS", "天津市南开区人民路1号"},
                                     {"ORDERTEL", "13800000000"},
                                     {"ORDERPOSTCODE", "300000"},
                                     {"ORDERPRODUCTSE", "A"},
                                     {"ORDERPRODUCTBEGIN", 1},
                                     {"ORDERPRODUCTEND", 20},
                                     {"SUPPORTPRODUCTCOUNT", 2},
                                     {"ORDERPRODUCTCOUNT", 40},
                                     {"TOTALPRICE", "960.0000"},
                                     {"ORDERTYPE", 1},
                                     {"ORDERFLAG", 0},
                                     {"DELIVERYNUM", nullptr},
                                     {"DELIVERYNUMLIST", nullptr},
                                     {"ORDERSTATE", 0},
                                     {"ORDERCHECK", check},
                                     {"USERNAME", "张伟"},
                                     {"USERNAME2", nullptr},
                                     {"CHECKTIME", nullptr},
                                     {"ORDERREMARK", "新订单"},
                                     {"CGFLAG", 1},
                                     {"PRODUCTTYPE", "ZXB"},
                                     {"PRODUCTALIAS", "not stored"},
                                     {"TYPESTR", "xx"},
                                     {"DISCOUNT", 80},
                                     {"UNITPRICE", "1.2000"},
                                     {"UNITCOUNT", 1},
                                     {"UPDATETIME", "2014-09-15T10:20:30.0000"},
                                     {"XIAN", "示例县"}};
    for (const json& f : orders.fields) row.push_back(v.at(f["name"].get<std::string>()));
    return Insert(row);
  };
  EXPECT_EQ(
      c->Apply("dspOrder", orders.Delta({values("IN-UNCHECKED", 2), values("IN-TOCHECK", 0)})),
      kApplied);
  // Every column of the insert list; REALMONEY is none of them, and the
  // alias and type label come from the product, not from the client.
  EXPECT_EQ(OrderColumns("IN-UNCHECKED",
                         "ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, ORDERDATE, "
                         "ORDERADDRESSEE, ORDERTEL, ORDERADDRESS, ORDERPOSTCODE, ORDERPRODUCTSE, "
                         "ORDERPRODUCTBEGIN, ORDERPRODUCTEND, ORDERPRODUCTCOUNT, "
                         "SUPPORTPRODUCTCOUNT, DISCOUNT, UNITCOUNT, UNITPRICE, UPDATETIME, "
                         "TOTALPRICE, REALMONEY, CGFLAG, ORDERTYPE, ORDERFLAG, DELIVERYNUM, "
                         "DELIVERYNUMLIST, ORDERSTATE, ORDERCHECK, USERNAME, USERNAME2, CHECKTIME, "
                         "ORDERREMARK, XIAN, provincecode"),
            json::parse(R"(["IN-UNCHECKED","12000003","ZXB","ZX01","2014-09-15","刘洋",
                "13800000000","天津市南开区人民路1号","300000","A",1,20,40,2,80,1,"1.2000",
                "2014-09-15T10:20:30.0000","960.0000",null,1,1,0,null,null,0,2,"张伟",null,null,
                "新订单","示例县","12"])"));
  EXPECT_EQ(Query("SELECT PRODUCTALIAS, TYPESTR FROM VWORDER WHERE ORDERCODE = 'IN-UNCHECKED'"),
            json::parse(R"([["中学生报初中版","周报"]])"));
  // Only an order entered unchecked (0) joins the checking list.
  Table check = Read(*c, "dspOrderCheck", {{"OwnerName", "张伟"}});
  EXPECT_TRUE(check.Where("ORDERCODE", "IN-UNCHECKED").empty());
  EXPECT_EQ(check.Where("ORDERCODE", "IN-TOCHECK").size(), 1u);
  // A second insert with the same code fails with the database's message.
  json again = c->Apply("dspOrder", orders.Delta({values("IN-UNCHECKED", 2)}));
  ASSERT_EQ(again["errorCount"], 1);
  EXPECT_NE(again["rejected"][0]["message"].get<std::string>().find("PRIMARY"), std::string::npos)
      << again.dump();
}

// The own update statements find the order by the code the client sends: a
// changed code would miss the order or rewrite another one, so it is refused.
TEST_F(OrderProviders, ChangedOrderCodesAreRefused) {
  Write({AddOrder("KC-A", 0, 0), AddOrder("KC-B", 0, 0)});
  auto c = Session();
  struct Case {
    const char* provider;
    const char* field;  // what the client changed besides the code
  } cases[] = {{"dspOrder", "ORDERSTATE"},
               {"dspOrderCheck", "ORDERCHECK"},
               {"dspOrderDelivery", "ORDERSTATE"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.provider);
    Table t = Read(*c, k.provider, {{"OwnerName", "张伟"}});
    for (const char* code : {"KC-B", "KC-NEW"}) {
      json answer = c->Apply(k.provider,
                             t.Delta({Modify(t.Row("KC-A"), {{"ORDERCODE", code}, {k.field, 1}})}));
      ASSERT_EQ(answer["errorCount"], 1) << code;
      EXPECT_EQ(answer["rejected"][0]["message"], "Key field ORDERCODE cannot be changed");
    }
    // The same code sent as a change is no change.
    EXPECT_EQ(c->Apply(k.provider,
                       t.Delta({Modify(t.Row("KC-A"), {{"ORDERCODE", "KC-A"}})}))["errorCount"],
              0);
  }
  EXPECT_EQ(Query("SELECT ORDERCODE, ORDERSTATE, ORDERCHECK FROM TBORDER WHERE ORDERCODE "
                  "STARTING WITH 'KC-' ORDER BY 1"),
            json::parse(R"([["KC-A",0,0],["KC-B",0,0]])"));
}

TEST_F(OrderProviders, CheckingListShowsLabelsAndRecordsTheCheck) {
  Write({AddOrder("CK-ODD", 7, 0, 9), AddOrder("CK-OK", 1, 0, 3)});
  auto c = Session();
  Table check = Read(*c, "dspOrderCheck", {{"OwnerName", "王强"}});
  // The unchecked orders of 王强's provinces, by code, with their labels.
  const char* types[] = {"正常订报", "市场宣传", "补发报纸", "转赠报纸", "退订报纸"};
  const char* states[] = {"未发！！", "发货中...", "完成︰﹚", "中断︰﹙", "无需发货"};
  json expected = json::array();
  for (const json& row :
       Query("SELECT ORDERCODE, ORDERTYPE, ORDERSTATE FROM TBORDER WHERE "
             "ORDERCHECK = 0 AND provincecode IN ('11', '44', '51') ORDER BY 1")) {
    auto label = [](const json& code, const char* const* labels) {
      int v = code.get<int>();
      return v >= 0 && v <= 4 ? json(labels[v]) : json();
    };
    expected.push_back({row[0], label(row[1], types), label(row[2], states)});
  }
  json shown = json::array();
  for (const json& row : check.rows)
    shown.push_back(
        {row[check.Col("ORDERCODE")], row[check.Col("ORDERTYPE")], row[check.Col("ORDERSTATE")]});
  EXPECT_EQ(shown, expected);
  std::map<std::string, int> label_states;
  for (const json& row : shown)
    if (row[2].is_string()) ++label_states[row[2].get<std::string>()];
  EXPECT_EQ(label_states.size(), 5u);  // the demo holds every state among them
  EXPECT_EQ(check.Row("CK-ODD")[check.Col("ORDERTYPE")], nullptr);
  EXPECT_EQ(check.Row("CK-ODD")[check.Col("ORDERSTATE")], nullptr);
  EXPECT_EQ(check.Row("CK-OK")[check.Col("ORDERSTATE")], "发货中...");

  // The check writes its four columns, whatever else the client changed, in
  // any state; the order then leaves the list.
  json answer =
      c->Apply("dspOrderCheck",
               check.Delta({Modify(check.Row("CK-OK"), {{"ORDERCHECK", 1},
                                                        {"USERNAME2", "王强"},
                                                        {"CHECKTIME", "2014-10-01T08:00:00.0000"},
                                                        {"TOTALPRICE", "31.5000"},
                                                        {"ORDERREMARK", "ignored"},
                                                        {"DISCOUNT", 70}})}));
  EXPECT_EQ(answer["errorCount"], 0) << answer.dump();
  EXPECT_EQ(OrderColumns("CK-OK",
                         "ORDERCHECK, USERNAME2, CHECKTIME, TOTALPRICE, ORDERREMARK, "
                         "DISCOUNT, ORDERSTATE"),
            json::parse(R"([1,"王强","2014-10-01T08:00:00.0000","31.5000","before",null,1])"));
  EXPECT_TRUE(Read(*c, "dspOrderCheck").Where("ORDERCODE", "CK-OK").empty());

  // A generated delete finds the order by its code alone, even after another
  // session changed it.
  Write({"UPDATE TBORDER SET TOTALPRICE = 99, ORDERREMARK = 'moved' WHERE ORDERCODE = 'CK-ODD'"});
  answer = c->Apply("dspOrderCheck", check.Delta({Delete(check.Row("CK-ODD"))}));
  EXPECT_EQ(answer["errorCount"], 0) << answer.dump();
  EXPECT_TRUE(OrderColumns("CK-ODD", "ORDERCODE").is_null());
}

TEST_F(OrderProviders, RepricingWritesItsSixColumnsAndDeletesByAllValues) {
  Write({AddOrder("RP-1", 2), AddOrder("RP-2", 1), AddOrder("RP-3", 0)});
  auto c = Session();
  Table orders = Read(*c, "dspOrderChange");
  json answer =
      c->Apply("dspOrderChange",
               orders.Delta({Modify(orders.Row("RP-1"), {{"DISCOUNT", 75},
                                                         {"UNITCOUNT", 2},
                                                         {"UNITPRICE", "0.8000"},
                                                         {"UPDATETIME", "2014-11-11T11:11:11.0000"},
                                                         {"TOTALPRICE", "24.0000"},
                                                         {"REALMONEY", "18.0000"},
                                                         {"ORDERREMARK", "ignored"},
                                                         {"ORDERPRODUCTCOUNT", 99}})}));
  EXPECT_EQ(answer["errorCount"], 0) << answer.dump();
  EXPECT_EQ(OrderColumns("RP-1",
                         "DISCOUNT, UNITCOUNT, UNITPRICE, UPDATETIME, TOTALPRICE, "
                         "REALMONEY, ORDERREMARK, ORDERPRODUCTCOUNT, ORDERSTATE"),
            json::parse(R"([75,2,"0.8000","2014-11-11T11:11:11.0000","24.0000","18.0000",
                            "before",10,2])"));

  // Deletes are generated and compare all fourteen fields: null ones with
  // "is null"; a value another session changed means the row is not found.
  Write({"UPDATE TBORDER SET ORDERPRODUCTCOUNT = 12 WHERE ORDERCODE = 'RP-3'"});
  ASSERT_TRUE(orders.Row("RP-2")[orders.Col("REALMONEY")].is_null());
  answer = c->Apply("dspOrderChange",
                    orders.Delta({Delete(orders.Row("RP-2")), Delete(orders.Row("RP-3"))}));
  ASSERT_EQ(answer["errorCount"], 1) << answer.dump();
  EXPECT_EQ(answer["rejected"][0]["change"], 1);
  EXPECT_EQ(answer["rejected"][0]["message"], kNotFound);
  EXPECT_TRUE(OrderColumns("RP-2", "ORDERCODE").is_null());
  EXPECT_EQ(OrderColumns("RP-3", "ORDERPRODUCTCOUNT"), json({12}));
}

// Generated inserts and deletes of delivery bookkeeping address VWORDER,
// which the database does not let them change.
TEST_F(OrderProviders, DeliveryDeletesAddressTheView) {
  Write({AddOrder("DV-1", 0)});
  auto c = Session();
  Table t = Read(*c, "dspOrderDelivery", {{"OwnerName", "张伟"}});
  json answer = c->Apply("dspOrderDelivery", t.Delta({Delete(t.Row("DV-1"))}));
  ASSERT_EQ(answer["errorCount"], 1);
  EXPECT_NE(answer["rejected"][0]["message"].get<std::string>().find("VWORDER"), std::string::npos)
      << answer.dump();
  EXPECT_EQ(OrderColumns("DV-1", "ORDERSTATE"), json({0}));
}

TEST_F(OrderProviders, CopiesPerProductNumberCoverEveryNumberOfAnOrder) {
  struct Order {
    const char* product;
    int begin, end, copies, type;
  } fixture[] = {
      {"XS01", 360, 400, 5, 0},  // beyond a school year's numbering
      {"XS01", 390, 395, 2, 1},      {"XS01", 398, 402, 3, 2},
      {"XS01", 400, 400, 1, 4},  // a cancellation counts against the total
      {"XS01", 380, 370, 9, 0},  // an empty range covers nothing
      {"XS02", -32768, 32767, 1, 0}, {"XS02", 32767, 32767, 2, 2},
  };
  std::vector<std::string> inserts;
  std::map<int, std::vector<long long>> want;  // XS01 number -> total, type 1, type 2
  for (std::size_t i = 0; i < std::size(fixture); ++i) {
    const Order& o = fixture[i];
    inserts.push_back(
        "INSERT INTO TBORDER (ORDERCODE, WORKSTATIONCODE, PRODUCTCODE, ORDERPRODUCTBEGIN, "
        "ORDERPRODUCTEND, ORDERPRODUCTCOUNT, ORDERTYPE, ORDERSTATE) VALUES ('PC-" +
        std::to_string(i) + "', '99000001', '" + o.product + "', " + std::to_string(o.begin) +
        ", " + std::to_string(o.end) + ", " + std::to_string(o.copies) + ", " +
        std::to_string(o.type) + ", 0)");
    if (std::string(o.product) != "XS01") continue;
    for (int n = o.begin; n <= o.end; ++n) {
      auto& counts = want.try_emplace(n, std::vector<long long>{0, 0, 0}).first->second;
      counts[0] += o.type == 4 ? -o.copies : o.copies;
      if (o.type == 1) counts[1] += o.copies;
      if (o.type == 2) counts[2] += o.copies;
    }
  }
  Write(inserts);

  auto c = Session();
  auto read = [&](const char* product, int from, int to) {
    json rows = c->Read("dspVWorkerProductCount", {{"WORKSTATIONCODE", "99000001"},
                                                   {"PRODUCTCODE", product},
                                                   {"StarNum", from},
                                                   {"EndNum", to}})["rows"];
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  json expected = json::array();
  for (const auto& [n, counts] : want)
    if (n >= 355 && n <= 401)
      expected.push_back(
          {n, std::to_string(counts[0]), std::to_string(counts[1]), std::to_string(counts[2])});
  EXPECT_EQ(read("XS01", 355, 401), expected);
  EXPECT_EQ(read("XS01", 401, 400), json::array());  // StarNum after EndNum

  // An order over the whole SMALLINT range counts every product number once.
  json all = read("XS02", -32768, 32767);
  ASSERT_EQ(all.size(), 65536u);
  EXPECT_EQ(all.front(), json::parse(R"([-32768,"1","0","0"])"));
  EXPECT_EQ(all[32768], json::parse(R"([0,"1","0","0"])"));
  EXPECT_EQ(all.back(), json::parse(R"([32767,"3","0","2"])"));

  // The provider is read-only.
  EXPECT_THROW(
      {
        try {
          c->Apply("dspVWorkerProductCount",
                   {{"fields", json::parse(R"([{"name":"PRODUCTNUM","kind":"smallint"}])")},
                    {"changes", json::parse(R"([{"type":"delete","old":[360]}])")}});
        } catch (const brevant::RemoteError& e) {
          EXPECT_STREQ(e.what(), "Cannot apply updates to a ReadOnly provider");
          throw;
        }
      },
      brevant::RemoteError);

  // A condition replaces the whole WHERE clause, its parameters with it.
  c->SetConditions("dtVWorkerProductCount", "PRODUCTNUM = 32767", "");
  EXPECT_EQ(c->GetParams("dspVWorkerProductCount"), json::array());
  EXPECT_EQ(c->Read("dspVWorkerProductCount")["rows"], json::parse(R"([[32767,"3","0","2"]])"));
  // A command text takes the select's place for the session.
  EXPECT_EQ(c->Read("dspVWorkerProductCount", json::object(),
                    std::string("select PRODUCTNUM, ORDERPRODUCTCOUNT, ORDERTYPE1 as "
                                "ORDERPRODUCTCOUNT1, ORDERTYPE2 as ORDERPRODUCTCOUNT2 from "
                                "VWWORKERPRODUCTCOUNT where PRODUCTCODE = 'XS01' and "
                                "WORKSTATIONCODE = '99000001' and PRODUCTNUM = 400"))["rows"],
            json::array({{400, std::to_string(want[400][0]), "0", "3"}}));
}

// Order entry read an order in state 0; delivery moved it to state 1 before
// the edit arrived. The database judges by the stored state: only an edit
// that interrupts the order gets through.
TEST_F(OrderProviders, DeliveryAndOrderEntryOnOneOrder) {
  Write({AddOrder("RC-1", 0), AddOrder("RC-2", 0)});
  auto entry = Session();
  auto delivery = Session();
  Table orders = Read(*entry, "dspOrder", {{"OwnerName", "张伟"}});
  Table shipping = Read(*delivery, "dspOrderDelivery", {{"OwnerName", "张伟"}});
  EXPECT_EQ(delivery->Apply(
                "dspOrderDelivery",
                shipping.Delta(
                    {Modify(shipping.Row("RC-1"), {{"ORDERSTATE", 1}, {"DELIVERYNUM", "FH-RC"}})})),
            kApplied);

  json edit = orders.Delta({Modify(orders.Row("RC-1"), {{"ORDERREMARK", "edited"}})});
  json answer = entry->Apply("dspOrder", edit);
  ASSERT_EQ(answer["errorCount"], 1);
  EXPECT_EQ(answer["rejected"][0]["message"], kNotFound);
  EXPECT_EQ(answer["rejected"][0]["current"][orders.Col("ORDERSTATE")], 1);
  EXPECT_EQ(OrderColumns("RC-1", "ORDERSTATE, ORDERREMARK, DELIVERYNUM"),
            json({1, "before", "FH-RC"}));
  answer = entry->Apply(
      "dspOrder",
      orders.Delta({Modify(orders.Row("RC-1"), {{"ORDERREMARK", "stopped"}, {"ORDERSTATE", 3}})}));
  EXPECT_EQ(answer["errorCount"], 0) << answer.dump();
  EXPECT_EQ(OrderColumns("RC-1", "ORDERSTATE, ORDERREMARK"), json({3, "stopped"}));

  // While a change of the order is uncommitted elsewhere, both fail at once
  // (no wait) instead of waiting for it.
  admin_->Execute("dspComQuery2",
                  std::string("UPDATE TBORDER SET ORDERFLAG = 1 WHERE ORDERCODE = 'RC-2'"));
  auto start = std::chrono::steady_clock::now();
  answer = entry->Apply("dspOrder",
                        orders.Delta({Modify(orders.Row("RC-2"), {{"ORDERREMARK", "edited"}})}));
  ASSERT_EQ(answer["errorCount"], 1);
  EXPECT_NE(answer["rejected"][0]["message"].get<std::string>().find("conflict"), std::string::npos)
      << answer.dump();
  json shipped = shipping.Delta({Modify(shipping.Row("RC-2"), {{"ORDERSTATE", 1}})});
  answer = delivery->Apply("dspOrderDelivery", shipped);
  ASSERT_EQ(answer["errorCount"], 1);
  EXPECT_NE(answer["rejected"][0]["message"].get<std::string>().find("conflict"),
            std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  admin_->Execute("dspComQuery2", std::string("ROLLBACK"));
  EXPECT_EQ(delivery->Apply("dspOrderDelivery", shipped)["errorCount"], 0);
  EXPECT_EQ(OrderColumns("RC-2", "ORDERSTATE, ORDERREMARK, ORDERFLAG"),
            json({1, "before", nullptr}));
}

// Both at the same moment, again and again: neither waits, and each answer
// tells the truth about what reached the database.
TEST_F(OrderProviders, RacingSessionsReportWhatTheyWrote) {
  constexpr int kRounds = 12;
  std::vector<std::string> fixture;
  for (int r = 0; r < kRounds; ++r) fixture.push_back(AddOrder("RR-" + std::to_string(r), 0));
  Write(fixture);
  auto entry = Session();
  auto delivery = Session();
  Table orders = Read(*entry, "dspOrder", {{"OwnerName", "张伟"}});
  Table shipping = Read(*delivery, "dspOrderDelivery", {{"OwnerName", "张伟"}});
  int entry_won = 0, delivery_won = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::string code = "RR-" + std::to_string(r);
    json edit = orders.Delta({Modify(orders.Row(code), {{"ORDERREMARK", "edited"}})});
    json ship = shipping.Delta(
        {Modify(shipping.Row(code), {{"ORDERSTATE", 1}, {"DELIVERYNUM", "FH-" + code}})});
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto e = std::async(std::launch::async, [&] {
      ready.wait();
      return entry->Apply("dspOrder", edit);
    });
    auto d = std::async(std::launch::async, [&] {
      ready.wait();
      return delivery->Apply("dspOrderDelivery", ship);
    });
    go.set_value();
    ASSERT_EQ(e.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(d.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    bool edited = e.get()["errorCount"] == 0;
    bool shipped = d.get()["errorCount"] == 0;
    entry_won += edited;
    delivery_won += shipped;
    EXPECT_EQ(OrderColumns(code, "ORDERREMARK, ORDERSTATE, DELIVERYNUM"),
              json({edited ? "edited" : "before", shipped ? 1 : 0,
                    shipped ? json("FH-" + code) : json()}))
        << code;
  }
  EXPECT_GT(entry_won + delivery_won, 0);
}

// In a batch the refused change stops the batch like any rejected row, and
// everything before it on DBCon is rolled back.
TEST_F(OrderProviders, ARefusedChangeStopsABatch) {
  Write({AddOrder("BT-OPEN", 0), AddOrder("BT-DONE", 2)});
  auto c = Session();
  Table orders = Read(*c, "dspOrder", {{"OwnerName", "张伟"}});
  Table shipping = Read(*c, "dspOrderDelivery", {{"OwnerName", "张伟"}});
  json ship = shipping.Delta({Modify(shipping.Row("BT-OPEN"), {{"DELIVERYNUM", "FH-BT"}})});
  json edit = orders.Delta({Modify(orders.Row("BT-DONE"), {{"ORDERREMARK", "late"}})});
  json out = c->ApplyUpdates(json::array({ship, edit}), {"dspOrderDelivery", "dspOrder"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is_null());
  EXPECT_EQ(out[1]["errorCount"], 1);
  EXPECT_EQ(out[1]["rejected"][0]["message"], kNotFound);
  EXPECT_EQ(OrderColumns("BT-OPEN", "DELIVERYNUM"), json({nullptr}));
  EXPECT_EQ(OrderColumns("BT-DONE", "ORDERREMARK"), json({"before"}));
  // Without the refused row the batch commits.
  EXPECT_EQ(c->ApplyUpdates(json::array({ship}), {"dspOrderDelivery"}), json::array({nullptr}));
  EXPECT_EQ(OrderColumns("BT-OPEN", "DELIVERYNUM"), json({"FH-BT"}));
}

}  // namespace
