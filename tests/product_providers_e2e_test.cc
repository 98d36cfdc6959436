// The providers of products and deliveries, against the real brevant program
// and a real term database over TCP on loopback. One server with demo data
// serves the suite; tests that change rows mark their own rows (ORDERCODES,
// PRODUCTREMARK, SOURCECODE, PRODUCTTYPE) and check the outcome in the
// database through the free-query providers.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "client/brevant_client.h"
#include "tests/server_process.h"

namespace {

using nlohmann::json;
using testing_support::ServerProcess;

constexpr const char* kTerm = testing_support::kTestTerm;

class ProductProviders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testing_support::StartWithTermDatabase("--demo --orders 300").release();
    ASSERT_NE(server_, nullptr);
    db_ = Session().release();
    writer_ = Session().release();
    writer_->Call("TServerMethods1.SetDB", {"DBCon2", kTerm});
  }
  static void TearDownTestSuite() {
    delete db_;
    delete writer_;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    delete server_;
  }
  static std::unique_ptr<brevant::Client> Session() {
    brevant::ClientOptions o;
    o.port = static_cast<std::uint16_t>(server_->ListeningPort());
    auto c = std::make_unique<brevant::Client>(o);
    c->Call("TServerMethods1.SetDB", {"DBCon", kTerm});
    return c;
  }
  // The rows a free query finds in the database as committed now.
  static json Query(const std::string& sql) {
    return db_->Read("dspComQuery", json::object(), sql)["rows"];
  }
  // A change made by another session, committed at once.
  static void Write(const std::string& sql) {
    writer_->Execute("dspComQuery2", sql);
    writer_->Execute("dspComQuery2", std::string("COMMIT"));
  }

  static ServerProcess* server_;
  static brevant::Client* db_;
  static brevant::Client* writer_;
};
ServerProcess* ProductProviders::server_ = nullptr;
brevant::Client* ProductProviders::db_ = nullptr;
brevant::Client* ProductProviders::writer_ = nullptr;

// A packet's field table in short: "NAME kind(size) flags", flags U, W, K.
std::string FieldTable(const json& packet) {
  std::string out;
  for (const json& f : packet["fields"]) {
    if (!out.empty()) out += ", ";
    out += f["name"].get<std::string>() + " " + f["kind"].get<std::string>();
    if (f.contains("size")) out += "(" + std::to_string(f["size"].get<int>()) + ")";
    std::string flags;
    for (const json& flag : f["flags"]) flags += flag.get<std::string>()[4];  // pfIn[U]pdate
    out += " " + (flags.empty() ? std::string("-") : flags);
    if (!f["default"].is_null()) out += " =" + f["default"].get<std::string>();
  }
  return out;
}

std::size_t Column(const json& packet, const std::string& name) {
  const json& fields = packet["fields"];
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i]["name"] == name) return i;
  ADD_FAILURE() << "no field " << name;
  return 0;
}

// The first row of the packet whose field `name` holds `value`, or null.
json RowWith(const json& packet, const std::string& name, const json& value) {
  std::size_t c = Column(packet, name);
  for (const json& row : packet["rows"])
    if (row[c] == value) return row;
  return nullptr;
}

json Delta(const json& packet, const std::vector<json>& changes) {
  return {{"fields", packet["fields"]}, {"changes", json(changes)}};
}
json Insert(const json& values) { return {{"type", "insert"}, {"values", values}}; }
json Modify(const json& old, const json& changed) {
  return {{"type", "modify"}, {"old", old}, {"changed", changed}};
}
json Delete(const json& old) { return {{"type", "delete"}, {"old", old}}; }

const json kApplied = json::parse(R"({"errorCount":0,"rejected":[]})");

// A new delivery for station 11000001 (province 11) in packet order.
json NewDelivery(const json& guid, const std::string& marker) {
  return {"client's own code",
          guid,
          "11000001",
          "2014-10-01T08:00:00.0000",
          nullptr,
          "13800000000",
          "测试收件人",
          "100000",
          "XS01",
          "B",
          40,
          1,
          2,
          "张伟",
          0,
          "北京市海淀区测试路1号",
          marker,
          "client alias",
          "xx"};
}

TEST_F(ProductProviders, PacketsFollowTheFieldTables) {
  auto c = Session();
  const std::string delivery =
      "DELIVERYCODE string(36) WK, DELIVERYCODE2 guid(38) UW, WORKSTATIONCODE string(8) UW, "
      "SPECIALLINEDATE datetime UW, PROCESSTIME datetime UW, TELEPHONE string(12) UW, "
      "ADDRESSEE string(10) UW, POSTCODE string(15) UW, PRODUCTCODE string(4) UW, "
      "PRODUCTSE string(8) UW, PRODUCTCOUNT integer UW, ORDERTYPE smallint UW, "
      "SUPPORTPRODUCTCOUNT integer UW, USERNAME string(5) UW, PRINTNUM smallint UW, "
      "ADDRESS string(60) UW, ORDERCODES string(256) UW, PRODUCTALIAS string(20) UW, "
      "TYPESTR string(4) UW";
  struct Case {
    const char* provider;
    std::string fields;
    const char* count_sql;  // the rows the packet must hold
  } cases[] = {
      {"dspProductDelivery", delivery,
       // 张伟 holds provinces 11 and 12.
       "SELECT COUNT(*) FROM TBPRODUCTDELIVERY WHERE provincecode IN ('11', '12')"},
      {"dspProductDeliveryPrint", delivery,
       "SELECT COUNT(*) FROM TBPRODUCTDELIVERY WHERE provincecode IN ('11', '12')"},
      {"dspProductInOut",
       "PRODUCTCODE string(4) UW, PRODUCTDATE datetime UW, PRODUCTNUMS string(5) UW, "
       "PRODUCTCOUNT integer UW, SUPPORTPRODUCTCOUNT integer UW, USERNAME string(5) UW, "
       "PRODUCTREMARK string(128) UW",
       "SELECT COUNT(*) FROM TBPRODUCTINOUT"},
      {"dspProductDetails",
       "PRODUCTDATE datetime UW, PRODUCTCODE string(4) UW, PRODUCTNUM integer UW, "
       "PRODUCTCOUNT integer UW, SUPPORTPRODUCTCOUNT integer UW, SOURCECODE string(22) UW",
       "SELECT COUNT(*) FROM TBPRODUCTDETAILS"},
      {"dspBAOZHICB",
       "ID integer UW, PRODUCTTYPE string(5) UW, PRODUCTBANBEN string(8) UW, "
       "PRODUCTNJ string(8) UW, PRODUCTDA string(8) UW, PRODUCTHD string(8) UW, "
       "CBQB string(128) UW, PRODUCTMEMO string(128) UW",
       "SELECT COUNT(*) FROM TBBAOZHICB"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.provider);
    json packet = c->Read(k.provider, {{"OwnerName", "张伟"}});
    EXPECT_EQ(FieldTable(packet), k.fields);
    EXPECT_FALSE(packet["readOnly"].get<bool>());
    EXPECT_EQ(std::to_string(packet["rows"].size()), Query(k.count_sql)[0][0].get<std::string>());
  }
  // A delivery row as the view shows it, with the product's alias and label.
  json packet = c->Read("dspProductDelivery");
  json row = Query(
      "SELECT FIRST 1 DELIVERYCODE, WORKSTATIONCODE, PRODUCTCODE, ORDERCODES FROM "
      "TBPRODUCTDELIVERY WHERE WORKSTATIONCODE = '11000001' AND PRODUCTCODE = 'XS01'")[0];
  json read = RowWith(packet, "DELIVERYCODE", row[0]);
  ASSERT_FALSE(read.is_null());
  EXPECT_EQ(read[Column(packet, "ORDERCODES")], row[3]);
  EXPECT_EQ(read[Column(packet, "PRODUCTALIAS")], "小学生报低年级版");
  EXPECT_EQ(read[Column(packet, "TYPESTR")], "周报");
  EXPECT_EQ(read[Column(packet, "DELIVERYCODE2")].get<std::string>().size(), 38u);
}

TEST_F(ProductProviders, DeliveriesFollowTheOperatorsProvinces) {
  auto c = Session();
  auto count = [&](const char* province) {
    return std::stoi(Query("SELECT COUNT(*) FROM TBPRODUCTDELIVERY WHERE provincecode = '" +
                           std::string(province) + "'")[0][0]
                         .get<std::string>());
  };
  // 李娜 holds province 31 twice and 44 once; 赵敏 holds nothing.
  for (const char* provider : {"dspProductDelivery", "dspProductDeliveryPrint"}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(c->Read(provider, {{"ownername", "李娜"}})["rows"].size(),
              static_cast<std::size_t>(2 * count("31") + count("44")));
    EXPECT_EQ(c->Read(provider, {{"OwnerName", "赵敏"}})["rows"].size(), 0u);
    // A condition narrows the list but never lifts the filter.
    c->SetConditions(std::string("dt") + (provider + 3), "a.provincecode = '11'");
    EXPECT_EQ(c->Read(provider, {{"OwnerName", "李娜"}})["rows"].size(), 0u);
    EXPECT_EQ(c->Read(provider, {{"OwnerName", "王强"}})["rows"].size(),
              static_cast<std::size_t>(count("11")));
  }
}

// A delivery is made with the client's GUID, changed by that GUID and
// deleted by the code the database gave it.
TEST_F(ProductProviders, DeliveriesAreUpdatedByGuidAndDeletedByCode) {
  auto c = Session();
  json packet = c->Read("dspProductDelivery", {{"OwnerName", "张伟"}});
  const std::string guid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  EXPECT_EQ(c->Apply("dspProductDelivery", Delta(packet, {Insert(NewDelivery(guid, "T-LIFE"))})),
            kApplied);
  const std::string stored_sql =
      "SELECT DELIVERYCODE, UUID_TO_CHAR(DELIVERYCODE2), WORKSTATIONCODE, SPECIALLINEDATE, "
      "PROCESSTIME, TELEPHONE, ADDRESSEE, POSTCODE, PRODUCTCODE, PRODUCTSE, PRODUCTCOUNT, "
      "ORDERTYPE, SUPPORTPRODUCTCOUNT, USERNAME, PRINTNUM, ADDRESS, provincecode FROM "
      "TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-LIFE'";
  json stored = Query(stored_sql);
  ASSERT_EQ(stored.size(), 1u);
  // The database's own code, not the client's; the GUID's first three groups
  // are kept in the byte order of the GUID structure.
  const std::string code = stored[0][0];
  EXPECT_EQ(code.size(), 36u);
  EXPECT_EQ(stored[0][1], "33221100-5544-7766-8899-AABBCCDDEEFF");
  EXPECT_EQ(json(std::vector<json>(stored[0].begin() + 2, stored[0].end())),
            json::parse(R"(["11000001","2014-10-01T08:00:00.0000",null,"13800000000","测试收件人",
                            "100000","XS01","B",40,1,2,"张伟",0,"北京市海淀区测试路1号","11"])"));

  // Read back: the GUID as it was given, the view's alias instead of the client's.
  packet = c->Read("dspProductDelivery");
  json row = RowWith(packet, "ORDERCODES", "T-LIFE");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row[Column(packet, "DELIVERYCODE")], code);
  EXPECT_EQ(row[Column(packet, "DELIVERYCODE2")], guid);
  EXPECT_EQ(row[Column(packet, "PRODUCTALIAS")], "小学生报低年级版");

  // The update writes all fifteen columns: what another session changed
  // meanwhile goes back to the value this client read.
  Write(
      "UPDATE TBPRODUCTDELIVERY SET PRINTNUM = 7, POSTCODE = '999999' WHERE ORDERCODES = "
      "'T-LIFE'");
  EXPECT_EQ(c->Apply("dspProductDelivery",
                     Delta(packet, {Modify(row, {{"ADDRESS", "天津市南开区新址"},
                                                 {"PRODUCTCOUNT", 41},
                                                 {"WORKSTATIONCODE", "12000001"}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT ADDRESS, PRODUCTCOUNT, PRINTNUM, POSTCODE, provincecode FROM "
                  "TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-LIFE'"),
            json::parse(R"([["天津市南开区新址",41,0,"100000","12"]])"));

  // A changed GUID addresses no row: nothing changes and nothing is reported.
  EXPECT_EQ(
      c->Apply(
          "dspProductDelivery",
          Delta(packet, {Modify(row, {{"DELIVERYCODE2", "{99999999-4455-6677-8899-AABBCCDDEEFF}"},
                                      {"ADDRESS", "lost"}})})),
      kApplied);
  EXPECT_EQ(Query("SELECT ADDRESS, UUID_TO_CHAR(DELIVERYCODE2) FROM TBPRODUCTDELIVERY WHERE "
                  "ORDERCODES = 'T-LIFE' OR ADDRESS = 'lost'"),
            json::parse(R"([["天津市南开区新址","33221100-5544-7766-8899-AABBCCDDEEFF"]])"));

  EXPECT_EQ(c->Apply("dspProductDelivery", Delta(packet, {Delete(row)})), kApplied);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-LIFE'"),
            json::parse(R"([["0"]])"));
}

TEST_F(ProductProviders, GuidTextsMustHaveTheBracedForm) {
  auto c = Session();
  json packet = c->Read("dspProductDelivery", {{"OwnerName", "张伟"}});
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"00112233-4455-6677-8899-AABBCCDDEEFF", false},    // 36 characters, no braces
      {"(10112233-4455-6677-8899-AABBCCDDEEFF)", false},  // other brackets
      {"{20112233-44556-677-8899-AABBCCDDEEFF}", false},  // a hyphen out of place
      {"{3011223G-4455-6677-8899-AABBCCDDEEFF}", false},  // not hexadecimal
      {"{40112233-4455-6677-8899-aabbccddeeff}", true},   // lower case will do
  };
  std::vector<json> changes;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    changes.push_back(Insert(NewDelivery(cases[i].text, "T-GUID-" + std::to_string(i))));
  json answer = c->Apply("dspProductDelivery", Delta(packet, changes));
  EXPECT_EQ(answer["errorCount"], 4);
  std::size_t rejected = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    json stored = Query("SELECT COUNT(*) FROM TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-GUID-" +
                        std::to_string(i) + "'");
    EXPECT_EQ(stored[0][0], cases[i].valid ? "1" : "0");
    if (cases[i].valid) continue;
    ASSERT_LT(rejected, answer["rejected"].size());
    const json& r = answer["rejected"][rejected++];
    EXPECT_EQ(r["change"], i);
    EXPECT_EQ(r["message"], "'" + std::string(cases[i].text) + "' is not a valid GUID value");
  }
  EXPECT_EQ(Query("SELECT UUID_TO_CHAR(DELIVERYCODE2) FROM TBPRODUCTDELIVERY WHERE ORDERCODES = "
                  "'T-GUID-4'"),
            json::parse(R"([["33221140-5544-7766-8899-AABBCCDDEEFF"]])"));
}

// Without a GUID the delivery is stored all the same; no update can reach it
// any more, but it can still be deleted by its code.
TEST_F(ProductProviders, ADeliveryWithoutGuidCanOnlyBeDeleted) {
  auto c = Session();
  json packet = c->Read("dspProductDelivery", {{"OwnerName", "张伟"}});
  EXPECT_EQ(
      c->Apply("dspProductDelivery", Delta(packet, {Insert(NewDelivery("", "T-NOGUID-1")),
                                                    Insert(NewDelivery(nullptr, "T-NOGUID-2"))})),
      kApplied);
  EXPECT_EQ(Query("SELECT ORDERCODES FROM TBPRODUCTDELIVERY WHERE ORDERCODES STARTING WITH "
                  "'T-NOGUID' AND DELIVERYCODE2 IS NULL ORDER BY ORDERCODES"),
            json::parse(R"([["T-NOGUID-1"],["T-NOGUID-2"]])"));
  packet = c->Read("dspProductDelivery");
  json first = RowWith(packet, "ORDERCODES", "T-NOGUID-1");
  json second = RowWith(packet, "ORDERCODES", "T-NOGUID-2");
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());
  EXPECT_TRUE(first[Column(packet, "DELIVERYCODE2")].is_null());
  EXPECT_EQ(c->Apply("dspProductDelivery",
                     Delta(packet, {Modify(first, {{"ADDRESS", "unreachable"}}), Delete(second)})),
            kApplied);
  EXPECT_EQ(Query("SELECT ORDERCODES, ADDRESS FROM TBPRODUCTDELIVERY WHERE ORDERCODES STARTING "
                  "WITH 'T-NOGUID'"),
            json::parse(R"([["T-NOGUID-1","北京市海淀区测试路1号"]])"));
}

// The print list writes the processing time and print number and nothing
// else; the time goes back as it was read.
TEST_F(ProductProviders, PrintingStoresOnlyProcessTimeAndPrintNumber) {
  auto c = Session();
  const char* columns =
      "SELECT DELIVERYCODE, WORKSTATIONCODE, SPECIALLINEDATE, PROCESSTIME, POSTCODE, TELEPHONE, "
      "ADDRESSEE, PRODUCTCODE, PRODUCTSE, PRODUCTCOUNT, SUPPORTPRODUCTCOUNT, ORDERTYPE, USERNAME, "
      "PRINTNUM, ADDRESS, ORDERCODES FROM TBPRODUCTDELIVERY WHERE DELIVERYCODE = ";
  json packet = c->Read("dspProductDeliveryPrint", {{"OwnerName", "张伟"}});
  json row = RowWith(packet, "ORDERCODES", "DD14200000001,DD14200000002");  // a demo delivery
  ASSERT_FALSE(row.is_null());
  const std::string code = row[Column(packet, "DELIVERYCODE")];
  json before = Query(columns + ("'" + code + "'"))[0];
  // Another session stamps the row meanwhile.
  Write("UPDATE TBPRODUCTDELIVERY SET PROCESSTIME = '2015-01-01 01:01:01' WHERE DELIVERYCODE = '" +
        code + "'");
  EXPECT_EQ(
      c->Apply(
          "dspProductDeliveryPrint",
          Delta(packet,
                {Modify(row, {{"ADDRESS", "忽略的地址"}, {"PRODUCTCOUNT", 1}, {"PRINTNUM", 5}})})),
      kApplied);
  json expected = before;
  expected[13] = 5;  // PRINTNUM
  EXPECT_EQ(Query(columns + ("'" + code + "'"))[0], expected);

  // Both columns changed: both stored.
  EXPECT_EQ(c->Apply("dspProductDeliveryPrint",
                     Delta(packet, {Modify(row, {{"PROCESSTIME", "2015-02-03T04:05:06.0000"},
                                                 {"PRINTNUM", 6}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT PROCESSTIME, PRINTNUM FROM TBPRODUCTDELIVERY WHERE DELIVERYCODE = '" +
                  code + "'"),
            json::parse(R"([["2015-02-03T04:05:06.0000",6]])"));
}

// Inserts and deletes through the print list are generated on the view,
// which does not take them.
TEST_F(ProductProviders, PrintInsertsAndDeletesAddressTheView) {
  auto c = Session();
  json packet = c->Read("dspProductDeliveryPrint", {{"OwnerName", "张伟"}});
  json row = RowWith(packet, "ORDERCODES", "DD14200000003,DD14200000004");  // a demo delivery
  ASSERT_FALSE(row.is_null());
  const std::string code = row[Column(packet, "DELIVERYCODE")];
  json answer = c->Apply(
      "dspProductDeliveryPrint",
      Delta(packet, {Insert(NewDelivery("{50112233-4455-6677-8899-AABBCCDDEEFF}", "T-PRINT")),
                     Delete(row)}));
  ASSERT_EQ(answer["errorCount"], 2) << answer.dump();
  for (const json& r : answer["rejected"])
    EXPECT_NE(r["message"].get<std::string>().find("VWPRODUCTDELIVERY"), std::string::npos)
        << r["message"];
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-PRINT' OR "
                  "DELIVERYCODE = '" +
                  code + "'"),
            json::parse(R"([["1"]])"));
}

// Stock movements and quantities have no key: rows are appended, a change
// finds its row by the old values of what changed, and a delete has nothing
// to find it by.
TEST_F(ProductProviders, StockRowsAreAppendedAndNeverDeleted) {
  struct Case {
    const char* provider;
    const char* table;
    const char* marker;  // the column that marks the test's rows
    json values;         // a new row in packet order, marked "T-NEW"
    const char* shared;  // a column whose demo value many rows share
  } cases[] = {
      {"dspProductInOut", "TBPRODUCTINOUT", "PRODUCTREMARK",
       json::parse(R"(["XS01","2014-11-11T11:11:00.0000","1-4",300,5,"张伟","T-NEW"])"),
       "PRODUCTREMARK"},
      {"dspProductDetails", "TBPRODUCTDETAILS", "SOURCECODE",
       json::parse(R"(["2014-11-11T00:00:00.0000","ZX02",21,300,5,"T-NEW"])"), "PRODUCTCODE"},
  };
  auto c = Session();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.provider);
    const std::string table = k.table, marker = k.marker;
    auto marked = [&](const std::string& value) {
      return Query("SELECT COUNT(*) FROM " + table + " WHERE " + marker + " = '" + value +
                   "'")[0][0];
    };
    json packet = c->Read(k.provider);
    EXPECT_EQ(c->Apply(k.provider, Delta(packet, {Insert(k.values)})), kApplied);
    packet = c->Read(k.provider);
    json row = RowWith(packet, marker, "T-NEW");
    ASSERT_EQ(row, k.values);

    json answer = c->Apply(k.provider, Delta(packet, {Delete(row)}));
    ASSERT_EQ(answer["errorCount"], 1);
    EXPECT_EQ(answer["rejected"][0]["message"], "Unable to find record.  No key specified");
    EXPECT_EQ(marked("T-NEW"), "1");

    // Found by the old marker alone, though every other value is stale.
    json stale = row;
    stale[2] = nullptr;
    EXPECT_EQ(c->Apply(k.provider, Delta(packet, {Modify(stale, {{marker, "T-MOVED"}})})),
              kApplied);
    EXPECT_EQ(marked("T-MOVED"), "1");
    answer = c->Apply(k.provider, Delta(packet, {Modify(row, {{marker, "T-AGAIN"}})}));
    ASSERT_EQ(answer["errorCount"], 1);
    EXPECT_EQ(answer["rejected"][0]["message"], "Record not found or changed by another user");

    // A change whose old value many rows share fails and undoes the rows of
    // the packet before it, whatever the maximum.
    json demo = packet["rows"][0];
    const std::string shared = k.shared;
    const std::string shared_value = demo[Column(packet, shared)];
    const std::string changed_value = shared == marker ? "T-SHARED" : "ZZ99";
    json before =
        Query("SELECT COUNT(*) FROM " + table + " WHERE " + shared + " = '" + shared_value + "'");
    json values = k.values;
    values[Column(packet, marker)] = "T-UNDONE";
    answer = c->Apply(k.provider,
                      Delta(packet, {Insert(values), Modify(demo, {{shared, changed_value}})}), -1);
    ASSERT_EQ(answer["errorCount"], 1);
    EXPECT_EQ(answer["rejected"][0]["change"], 1);
    EXPECT_EQ(answer["rejected"][0]["message"], "Update affected more than 1 record.");
    EXPECT_EQ(marked("T-UNDONE"), "0");
    EXPECT_EQ(
        Query("SELECT COUNT(*) FROM " + table + " WHERE " + shared + " = '" + shared_value + "'"),
        before);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM " + table + " WHERE " + shared + " = '" + changed_value +
                    "'")[0][0],
              "0");
  }
}

// The database numbers attribute rows; the update and delete find them by
// that number.
TEST_F(ProductProviders, AttributeRowsAreNumberedByTheDatabase) {
  auto c = Session();
  json packet = c->Read("dspBAOZHICB");
  const int last_id = Query("SELECT MAX(ID) FROM TBBAOZHICB")[0][0].get<int>();
  EXPECT_EQ(
      c->Apply(
          "dspBAOZHICB",
          Delta(packet,
                {Insert(json::parse(R"([9999,"TAT","T1","4-6","B","H2","半学期","测试属性"])"))})),
      kApplied);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TBBAOZHICB WHERE ID = 9999"), json::parse(R"([["0"]])"));
  packet = c->Read("dspBAOZHICB");
  json row = RowWith(packet, "PRODUCTTYPE", "TAT");
  ASSERT_FALSE(row.is_null());
  EXPECT_GT(row[0].get<int>(), last_id);

  EXPECT_EQ(c->Apply("dspBAOZHICB",
                     Delta(packet, {Modify(row, {{"PRODUCTMEMO", "改过的"}, {"CBQB", "全年"}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT ID, PRODUCTTYPE, PRODUCTBANBEN, PRODUCTNJ, PRODUCTDA, PRODUCTHD, CBQB, "
                  "PRODUCTMEMO FROM TBBAOZHICB WHERE PRODUCTTYPE = 'TAT'"),
            json::array({json::array({row[0], "TAT", "T1", "4-6", "B", "H2", "全年", "改过的"})}));
  // A stale row that keeps its ID is still found: only the ID addresses it.
  json stale = row;
  stale[7] = "whatever";
  EXPECT_EQ(c->Apply("dspBAOZHICB", Delta(packet, {Delete(stale)})), kApplied);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TBBAOZHICB WHERE PRODUCTTYPE = 'TAT'"),
            json::parse(R"([["0"]])"));
}

// In one CDSApplyUpdates call the providers share DBCon's write transaction:
// a refused row undoes what the others wrote.
TEST_F(ProductProviders, ABatchSucceedsOrFailsAsAWhole) {
  auto c = Session();
  json attributes = c->Read("dspBAOZHICB");
  json stock = c->Read("dspProductInOut");
  json deliveries = c->Read("dspProductDelivery", {{"OwnerName", "张伟"}});
  json new_attribute =
      Delta(attributes, {Insert(json::parse(R"([null,"TBA","T2",null,null,null,null,null])"))});
  json new_delivery =
      Delta(deliveries, {Insert(NewDelivery("{60112233-4455-6677-8899-AABBCCDDEEFF}", "T-BATCH"))});
  json refused = Delta(stock, {Delete(stock["rows"][0])});
  auto stored = [&] {
    return Query(
        "SELECT (SELECT COUNT(*) FROM TBBAOZHICB WHERE PRODUCTTYPE = 'TBA') + (SELECT "
        "COUNT(*) FROM TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-BATCH') FROM "
        "RDB$DATABASE")[0][0];
  };
  json out = c->ApplyUpdates(json::array({new_attribute, new_delivery, refused}),
                             {"dspBAOZHICB", "dspProductDelivery", "dspProductInOut"});
  EXPECT_EQ(out[2]["errorCount"], 1);
  EXPECT_EQ(stored(), "0");
  EXPECT_EQ(c->ApplyUpdates(json::array({new_attribute, new_delivery}),
                            {"dspBAOZHICB", "dspProductDelivery"}),
            json::array({nullptr, nullptr}));
  EXPECT_EQ(stored(), "2");
}

}  // namespace
