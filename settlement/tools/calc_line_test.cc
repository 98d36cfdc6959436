// One request line of tamsenpak-calc: the exact output shape, the error kinds of the two
// operations, and every kind of rejected line.
#include "tools/calc_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "package.h"

namespace tamsenpak::calc {
namespace {

class CalcLineTest : public ::testing::Test {
 protected:
  // ProcessLine looks classes up in the registry that PackageLoad initialises, so each test loads
  // the package and unloads it afterwards.
  void SetUp() override { PackageLoad(); }
  void TearDown() override { PackageUnload(); }
};

// The message of a rejected line's {"error":...}, or "" when the line was not rejected so.
std::string ErrorMessage(const LineResult& result) {
  const auto json = nlohmann::json::parse(result.json);
  // Accepted output has three keys, so only a one-key {"error":...} object yields a message.
  return json.size() == 1 && json.contains("error") ? json["error"].get<std::string>() : "";
}

// A request for `class_name`; `fields` replaces the given members' JSON text.
std::string Request(const std::string& class_name, const std::string& money_sum = "\"3571.79\"",
                    const std::string& unit_price = "\"6.80\"", const std::string& free_paper = "5",
                    const std::string& extra = "") {
  // Every field is present in valid form. The defaults give the tiered example: 3571.79, 6.80 and
  // 5 free papers. extra is spliced in after Indicator2, inside the field object.
  return R"({"class":")" + class_name +
         R"(","field":{"FWSCode":"W1","FProductType":"P1","MoneySum":)" + money_sum +
         R"(,"MoneyPay":"0","MoneyDelivery":"0","MoneyBreach":"0","MoneySumC":"0",)"
         R"("MoneySumG":"0","Discount":0,"IsMoneyPropity":true,"IsFB":false,"FreePaper":)" +
         free_paper + R"(,"UnitPrice":)" + unit_price + R"(,"Indicator1":"0","Indicator2":"0")" +
         extra + "}}";
}

TEST_F(CalcLineTest, SettlesTheTieredExampleExactly) {
  const LineResult result = ProcessLine(Request("TJSFKRATU142"));
  EXPECT_TRUE(result.accepted);
  // The comparison is exact, so key order, four-decimal strings and the raw UTF-8 memo all have to
  // match.
  EXPECT_EQ(result.json,
            R"({"CashJS":{"FCountSum":"525.2632","FCountSum2":"499.0000","FUnitPrice":"5.0000",)"
            R"("FCashPay":"2626.3160","FCashPayed":"0.0000"},"CashOfBack":{"FMemo":)"
            R"("结清报款,返5%赠报,计126.06元.","FCashSum":"126.0632","FIsCashPropity":"126.0632",)"
            R"("FCashZDL":"0.0000","FCashCZZS":"0.0000","FCashGZZS":"0.0000",)"
            R"("FCashIncrement":"0.0000"},"errors":{"JSCash":"","JSCashOfBack":""}})");
}

TEST_F(CalcLineTest, NamesTheErrorOfEachOperation) {
  struct Case {
    std::string request;
    const char* js_cash;
    const char* js_cash_of_back;
  };
  // TJSFK finishes both operations even with a zero unit price. The other classes stop in one or
  // both operations with the kind given.
  const Case cases[] = {
      {Request("TJSFKPEMO142", "\"100\"", "\"0\""), "EZeroDivide", "EZeroDivide"},
      {Request("TJSFKPEMO142", "\"0\"", "\"0\""), "EInvalidOp", "EInvalidOp"},
      {Request("TJSFKBEGO142", "\"100\"", "\"0\""), "EZeroDivide", ""},
      {Request("TJSFKRATU142", "\"922337203685477\"", "\"1\""), "EInvalidOp", ""},
      {Request("TJSFK", "\"100\"", "\"0\""), "", ""},
  };
  for (const Case& c : cases) {
    const LineResult result = ProcessLine(c.request);
    EXPECT_TRUE(result.accepted) << result.json;
    const std::string errors = std::string(R"("errors":{"JSCash":")") + c.js_cash +
                               R"(","JSCashOfBack":")" + c.js_cash_of_back + "\"}}";
    // errors is the last member, so this suffix pins both kinds at once.
    EXPECT_TRUE(result.json.ends_with(errors)) << result.json;
  }
}

TEST_F(CalcLineTest, RejectsLinesThatCannotBeUsed) {
  struct Case {
    std::string line;
    const char* message_part;
  };
  // Each case trips a single check and expects part of its message. 5.0 is a JSON float and "5" a
  // string, so both fail the integer check. 2147483648 and -2147483649 each lie one past a 32-bit
  // bound.
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {"", "not valid JSON"},
      {"[1,2]", "must be a JSON object"},
      {Request("TJSFKNONE"), "unknown class \"TJSFKNONE\""},
      {R"({"field":{}})", "\"class\" must be given"},
      {R"({"class":"TJSFK"})", "\"field\" is missing"},
      {R"({"class":"TJSFK","field":{},"more":1})", "unknown key \"more\""},
      {R"({"class":"TJSFK","field":[]})", "must be a JSON object"},
      {Request("TJSFK", "\"1.23456\""), "\"MoneySum\": \"1.23456\" has more than four decimals"},
      {Request("TJSFK", "12.5"), "\"MoneySum\" must be a decimal string"},
      {Request("TJSFK", "\"12,5\""), "is not a decimal number"},
      {Request("TJSFK", "\"1e3\""), "is not a decimal number"},
      {Request("TJSFK", "\"922337203685478\""), "out of the Currency range"},
      {Request("TJSFK", "\"3571.79\"", "\"6.80\"", "1.5"), "\"FreePaper\" must be a JSON integer"},
      {Request("TJSFK", "\"3571.79\"", "\"6.80\"", "5.0"), "\"FreePaper\" must be a JSON integer"},
      {Request("TJSFK", "\"3571.79\"", "\"6.80\"", "\"5\""),
       "\"FreePaper\" must be a JSON integer"},
      {Request("TJSFK", "\"3571.79\"", "\"6.80\"", "2147483648"),
       "out of the 32-bit Integer range"},
      {Request("TJSFK", "\"3571.79\"", "\"6.80\"", "-2147483649"),
       "out of the 32-bit Integer range"},
      {Request("TJSFK", "\"1\"", "\"1\"", "5", R"(,"Extra":1)"), "unknown field \"Extra\""},
      {R"({"class":"TJSFK","field":{"FWSCode":"W1"}})", "\"FProductType\" is missing"},
  };
  for (const Case& c : cases) {
    const LineResult result = ProcessLine(c.line);
    EXPECT_FALSE(result.accepted) << c.line;
    EXPECT_NE(ErrorMessage(result).find(c.message_part), std::string::npos)
        << result.json << "\n  expected to contain: " << c.message_part;
  }
}

// The extremes themselves pass: Currency from -922337203685477.5808 to 922337203685477.5807, and
// Integer from -2147483648 to 2147483647.
TEST_F(CalcLineTest, AcceptsTheIntegerAndCurrencyBounds) {
  EXPECT_TRUE(
      ProcessLine(Request("TJSFK", "\"-922337203685477.5808\"", "\"1\"", "-2147483648")).accepted);
  EXPECT_TRUE(
      ProcessLine(Request("TJSFK", "\"922337203685477.5807\"", "\"1\"", "2147483647")).accepted);
}

TEST_F(CalcLineTest, BooleansMustBeJsonBooleans) {
  std::string line = Request("TJSFK");
  // 12 is the length of "IsFB":false including its quotes, so this swaps the JSON boolean for the
  // number 0.
  line.replace(line.find("\"IsFB\":false"), 12, "\"IsFB\":0");
  const LineResult result = ProcessLine(line);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(ErrorMessage(result), "field \"IsFB\" must be true or false");
}

}  // namespace
}  // namespace tamsenpak::calc
