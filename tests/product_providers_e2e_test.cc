// The providers of products and deliveries, against the real brevant program
// and a real term database over TCP on loopback. One server with demo data
// serves the suite; tests that change rows mark their own rows (ORDERCODES,
// PRODUCTREMARK, SOURCECODE, PRODUCTTYPE) and check the outcome in the
// database through the free-query providers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/catalogue_support.h"

namespace {

using namespace catalogue_testing;

class ProductProviders : public CatalogueTest {};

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
  const std::vector<std::string> delivery = {"DELIVERYCODE string(36) WK",
                                             "DELIVERYCODE2 guid(38) UW",
                                             "WORKSTATIONCODE string(8) UW",
                                             "SPECIALLINEDATE datetime UW",
                                             "PROCESSTIME datetime UW",
                                             "TELEPHONE string(12) UW",
                                             "ADDRESSEE string(10) UW",
                                             "POSTCODE string(15) UW",
                                             "PRODUCTCODE string(4) UW",
                                             "PRODUCTSE string(8) UW",
                                             "PRODUCTCOUNT integer UW",
                                             "ORDERTYPE smallint UW",
                                             "SUPPORTPRODUCTCOUNT integer UW",
                                             "USERNAME string(5) UW",
                                             "PRINTNUM smallint UW",
                                             "ADDRESS string(60) UW",
                                             "ORDERCODES string(256) UW",
                                             "PRODUCTALIAS string(20) UW",
                                             "TYPESTR string(4) UW"};
  const PacketCase cases[] = {
      {"dspProductDelivery", delivery,
       // 张伟 holds provinces 11 and 12.
       "FROM TBPRODUCTDELIVERY WHERE provincecode IN ('11', '12')"},
      {"dspProductDeliveryPrint", delivery,
       "FROM TBPRODUCTDELIVERY WHERE provincecode IN ('11', '12')"},
      {"dspProductInOut",
       {"PRODUCTCODE string(4) UW", "PRODUCTDATE datetime UW", "PRODUCTNUMS string(5) UW",
        "PRODUCTCOUNT integer UW", "SUPPORTPRODUCTCOUNT integer UW", "USERNAME string(5) UW",
        "PRODUCTREMARK string(128) UW"},
       "FROM TBPRODUCTINOUT"},
      {"dspProductDetails",
       {"PRODUCTDATE datetime UW", "PRODUCTCODE string(4) UW", "PRODUCTNUM integer UW",
        "PRODUCTCOUNT integer UW", "SUPPORTPRODUCTCOUNT integer UW", "SOURCECODE string(22) UW"},
       "FROM TBPRODUCTDETAILS"},
      {"dspBAOZHICB",
       {"ID integer UW", "PRODUCTTYPE string(5) UW", "PRODUCTBANBEN string(8) UW",
        "PRODUCTNJ string(8) UW", "PRODUCTDA string(8) UW", "PRODUCTHD string(8) UW",
        "CBQB string(128) UW", "PRODUCTMEMO string(128) UW"},
       "FROM TBBAOZHICB"},
  };
  for (const PacketCase& k : cases) ExpectWritablePacket(*c, k);
  // A delivery row as the view shows it, with the product's alias and label.
  Table deliveries = Read(*c, "dspProductDelivery");
  json row = Query(
      "SELECT FIRST 1 DELIVERYCODE, WORKSTATIONCODE, PRODUCTCODE, ORDERCODES FROM "
      "TBPRODUCTDELIVERY WHERE WORKSTATIONCODE = '11000001' AND PRODUCTCODE = 'XS01'")[0];
  json read = deliveries.First("DELIVERYCODE", row[0]);
  ASSERT_FALSE(read.is_null());
  EXPECT_EQ(read[deliveries.Col("ORDERCODES")], row[3]);
  EXPECT_EQ(read[deliveries.Col("PRODUCTALIAS")], "小学生报低年级版");
  EXPECT_EQ(read[deliveries.Col("TYPESTR")], "周报");
  EXPECT_EQ(read[deliveries.Col("DELIVERYCODE2")].get<std::string>().size(), 38u);
}

TEST_F(ProductProviders, DeliveriesFollowTheOperatorsProvinces) {
  auto c = Session();
  auto count = [&](const char* province) {
    return Count("FROM TBPRODUCTDELIVERY WHERE provincecode = '" + std::string(province) + "'");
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
  Table packet = Read(*c, "dspProductDelivery", {{"OwnerName", "张伟"}});
  const std::string guid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  EXPECT_EQ(c->Apply("dspProductDelivery", packet.Delta({Insert(NewDelivery(guid, "T-LIFE"))})),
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
  packet = Read(*c, "dspProductDelivery");
  json row = packet.First("ORDERCODES", "T-LIFE");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row[packet.Col("DELIVERYCODE")], code);
  EXPECT_EQ(row[packet.Col("DELIVERYCODE2")], guid);
  EXPECT_EQ(row[packet.Col("PRODUCTALIAS")], "小学生报低年级版");

  // The update writes all fifteen columns: what another session changed
  // meanwhile goes back to the value this client read.
  Write(
      {"UPDATE TBPRODUCTDELIVERY SET PRINTNUM = 7, POSTCODE = '999999' WHERE ORDERCODES = "
       "'T-LIFE'"});
  EXPECT_EQ(c->Apply("dspProductDelivery",
                     packet.Delta({Modify(row, {{"ADDRESS", "天津市南开区新址"},
                                                {"PRODUCTCOUNT", 41},
                                                {"WORKSTATIONCODE", "12000001"}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT ADDRESS, PRODUCTCOUNT, PRINTNUM, POSTCODE, provincecode FROM "
                  "TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-LIFE'"),
            json::parse(R"([["天津市南开区新址",41,0,"100000","12"]])"));

  // A changed GUID addresses no row: nothing changes and nothing is reported.
  EXPECT_EQ(c->Apply("dspProductDelivery",
                     packet.Delta(
                         {Modify(row, {{"DELIVERYCODE2", "{99999999-4455-6677-8899-AABBCCDDEEFF}"},
                                       {"ADDRESS", "lost"}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT ADDRESS, UUID_TO_CHAR(DELIVERYCODE2) FROM TBPRODUCTDELIVERY WHERE "
                  "ORDERCODES = 'T-LIFE' OR ADDRESS = 'lost'"),
            json::parse(R"([["天津市南开区新址","33221100-5544-7766-8899-AABBCCDDEEFF"]])"));

  EXPECT_EQ(c->Apply("dspProductDelivery", packet.Delta({Delete(row)})), kApplied);
  EXPECT_EQ(Count("FROM TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-LIFE'"), 0);
}

TEST_F(ProductProviders, GuidTextsMustHaveTheBracedForm) {
  auto c = Session();
  Table packet = Read(*c, "dspProductDelivery", {{"OwnerName", "张伟"}});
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
  json answer = c->Apply("dspProductDelivery", packet.Delta(changes));
  EXPECT_EQ(answer["errorCount"], 4);
  std::size_t rejected = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(Count("FROM TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-GUID-" + std::to_string(i) + "'"),
              cases[i].valid ? 1 : 0);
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
  Table packet = Read(*c, "dspProductDelivery", {{"OwnerName", "张伟"}});
  EXPECT_EQ(
      c->Apply("dspProductDelivery", packet.Delta({Insert(NewDelivery("", "T-NOGUID-1")),
                                                   Insert(NewDelivery(nullptr, "T-NOGUID-2"))})),
      kApplied);
  EXPECT_EQ(Query("SELECT ORDERCODES FROM TBPRODUCTDELIVERY WHERE ORDERCODES STARTING WITH "
                  "'T-NOGUID' AND DELIVERYCODE2 IS NULL ORDER BY ORDERCODES"),
            json::parse(R"([["T-NOGUID-1"],["T-NOGUID-2"]])"));
  packet = Read(*c, "dspProductDelivery");
  json first = packet.First("ORDERCODES", "T-NOGUID-1");
  json second = packet.First("ORDERCODES", "T-NOGUID-2");
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());
  EXPECT_TRUE(first[packet.Col("DELIVERYCODE2")].is_null());
  EXPECT_EQ(c->Apply("dspProductDelivery",
                     packet.Delta({Modify(first, {{"ADDRESS", "unreachable"}}), Delete(second)})),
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
  Table packet = Read(*c, "dspProductDeliveryPrint", {{"OwnerName", "张伟"}});
  json row = packet.First("ORDERCODES", "DD14200000001,DD14200000002");  // a demo delivery
  ASSERT_FALSE(row.is_null());
  const std::string code = row[packet.Col("DELIVERYCODE")];
  json before = Query(columns + ("'" + code + "'"))[0];
  // Another session stamps the row meanwhile.
  Write({"UPDATE TBPRODUCTDELIVERY SET PROCESSTIME = '2015-01-01 01:01:01' WHERE DELIVERYCODE = '" +
         code + "'"});
  EXPECT_EQ(c->Apply("dspProductDeliveryPrint",
                     packet.Delta({Modify(
                         row, {{"ADDRESS", "忽略的地址"}, {"PRODUCTCOUNT", 1}, {"PRINTNUM", 5}})})),
            kApplied);
  json expected = before;
  expected[13] = 5;  // PRINTNUM
  EXPECT_EQ(Query(columns + ("'" + code + "'"))[0], expected);

  // Both columns changed: both stored.
  EXPECT_EQ(c->Apply("dspProductDeliveryPrint",
                     packet.Delta({Modify(
                         row, {{"PROCESSTIME", "2015-02-03T04:05:06.0000"}, {"PRINTNUM", 6}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT PROCESSTIME, PRINTNUM FROM TBPRODUCTDELIVERY WHERE DELIVERYCODE = '" +
                  code + "'"),
            json::parse(R"([["2015-02-03T04:05:06.0000",6]])"));
}

// Inserts and deletes through the print list are generated on the view,
// which does not take them.
TEST_F(ProductProviders, PrintInsertsAndDeletesAddressTheView) {
  auto c = Session();
  Table packet = Read(*c, "dspProductDeliveryPrint", {{"OwnerName", "张伟"}});
  json row = packet.First("ORDERCODES", "DD14200000003,DD14200000004");  // a demo delivery
  ASSERT_FALSE(row.is_null());
  const std::string code = row[packet.Col("DELIVERYCODE")];
  json answer = c->Apply(
      "dspProductDeliveryPrint",
      packet.Delta(
          {Insert(NewDelivery("{50112233-4455-6677-8899-AABBCCDDEEFF}", "T-PRINT")), Delete(row)}));
  ASSERT_EQ(answer["errorCount"], 2) << answer.dump();
  for (const json& r : answer["rejected"])
    EXPECT_NE(r["message"].get<std::string>().find("VWPRODUCTDELIVERY"), std::string::npos)
        << r["message"];
  EXPECT_EQ(
      Count("FROM TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-PRINT' OR DELIVERYCODE = '" + code + "'"),
      1);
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
      return Count("FROM " + table + " WHERE " + marker + " = '" + value + "'");
    };
    Table packet = Read(*c, k.provider);
    EXPECT_EQ(c->Apply(k.provider, packet.Delta({Insert(k.values)})), kApplied);
    packet = Read(*c, k.provider);
    json row = packet.First(marker, "T-NEW");
    ASSERT_EQ(row, k.values);

    json answer = c->Apply(k.provider, packet.Delta({Delete(row)}));
    ASSERT_EQ(answer["errorCount"], 1);
    EXPECT_EQ(answer["rejected"][0]["message"], "Unable to find record.  No key specified");
    EXPECT_EQ(marked("T-NEW"), 1);

    // Found by the old marker alone, though every other value is stale.
    json stale = row;
    stale[2] = nullptr;
    EXPECT_EQ(c->Apply(k.provider, packet.Delta({Modify(stale, {{marker, "T-MOVED"}})})), kApplied);
    EXPECT_EQ(marked("T-MOVED"), 1);
    answer = c->Apply(k.provider, packet.Delta({Modify(row, {{marker, "T-AGAIN"}})}));
    ASSERT_EQ(answer["errorCount"], 1);
    EXPECT_EQ(answer["rejected"][0]["message"], kNotFound);

    // A change whose old value many rows share fails and undoes the rows of
    // the packet before it, whatever the maximum.
    json demo = packet.rows[0];
    const std::string shared = k.shared;
    const std::string shared_value = demo[packet.Col(shared)];
    const std::string changed_value = shared == marker ? "T-SHARED" : "ZZ99";
    const int before = Count("FROM " + table + " WHERE " + shared + " = '" + shared_value + "'");
    json values = k.values;
    values[packet.Col(marker)] = "T-UNDONE";
    answer = c->Apply(k.provider,
                      packet.Delta({Insert(values), Modify(demo, {{shared, changed_value}})}), -1);
    ASSERT_EQ(answer["errorCount"], 1);
    EXPECT_EQ(answer["rejected"][0]["change"], 1);
    EXPECT_EQ(answer["rejected"][0]["message"], "Update affected more than 1 record.");
    EXPECT_EQ(marked("T-UNDONE"), 0);
    EXPECT_EQ(Count("FROM " + table + " WHERE " + shared + " = '" + shared_value + "'"), before);
    EXPECT_EQ(Count("FROM " + table + " WHERE " + shared + " = '" + changed_value + "'"), 0);
  }
}

// The database numbers attribute rows; the update and delete find them by
// that number.
TEST_F(ProductProviders, AttributeRowsAreNumberedByTheDatabase) {
  auto c = Session();
  Table packet = Read(*c, "dspBAOZHICB");
  const int last_id = Query("SELECT MAX(ID) FROM TBBAOZHICB")[0][0].get<int>();
  EXPECT_EQ(
      c->Apply("dspBAOZHICB", packet.Delta({Insert(json::parse(
                                  R"([9999,"TAT","T1","4-6","B","H2","半学期","测试属性"])"))})),
      kApplied);
  EXPECT_EQ(Count("FROM TBBAOZHICB WHERE ID = 9999"), 0);
  packet = Read(*c, "dspBAOZHICB");
  json row = packet.First("PRODUCTTYPE", "TAT");
  ASSERT_FALSE(row.is_null());
  EXPECT_GT(row[0].get<int>(), last_id);

  EXPECT_EQ(c->Apply("dspBAOZHICB",
                     packet.Delta({Modify(row, {{"PRODUCTMEMO", "改过的"}, {"CBQB", "全年"}})})),
            kApplied);
  EXPECT_EQ(Query("SELECT ID, PRODUCTTYPE, PRODUCTBANBEN, PRODUCTNJ, PRODUCTDA, PRODUCTHD, CBQB, "
                  "PRODUCTMEMO FROM TBBAOZHICB WHERE PRODUCTTYPE = 'TAT'"),
            json::array({json::array({row[0], "TAT", "T1", "4-6", "B", "H2", "全年", "改过的"})}));
  // A stale row that keeps its ID is still found: only the ID addresses it.
  json stale = row;
  stale[7] = "whatever";
  EXPECT_EQ(c->Apply("dspBAOZHICB", packet.Delta({Delete(stale)})), kApplied);
  EXPECT_EQ(Count("FROM TBBAOZHICB WHERE PRODUCTTYPE = 'TAT'"), 0);
}

// In one CDSApplyUpdates call the providers share DBCon's write transaction:
// a refused row undoes what the others wrote.
TEST_F(ProductProviders, ABatchSucceedsOrFailsAsAWhole) {
  auto c = Session();
  Table attributes = Read(*c, "dspBAOZHICB");
  Table stock = Read(*c, "dspProductInOut");
  Table deliveries = Read(*c, "dspProductDelivery", {{"OwnerName", "张伟"}});
  json new_attribute =
      attributes.Delta({Insert(json::parse(R"([null,"TBA","T2",null,null,null,null,null])"))});
  json new_delivery =
      deliveries.Delta({Insert(NewDelivery("{60112233-4455-6677-8899-AABBCCDDEEFF}", "T-BATCH"))});
  json refused = stock.Delta({Delete(stock.rows[0])});
  auto stored = [&] {
    return Count("FROM TBBAOZHICB WHERE PRODUCTTYPE = 'TBA'") +
           Count("FROM TBPRODUCTDELIVERY WHERE ORDERCODES = 'T-BATCH'");
  };
  json out = c->ApplyUpdates(json::array({new_attribute, new_delivery, refused}),
                             {"dspBAOZHICB", "dspProductDelivery", "dspProductInOut"});
  EXPECT_EQ(out[2]["errorCount"], 1);
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(c->ApplyUpdates(json::array({new_attribute, new_delivery}),
                            {"dspBAOZHICB", "dspProductDelivery"}),
            json::array({nullptr, nullptr}));
  EXPECT_EQ(stored(), 2);
}

}  // namespace
