// Currency text conversions.
#include "runtime/currency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tamsenpak {
namespace {

// Each case runs through Parse. "007.5" keeps its leading zeros and pads the fraction with zeros,
// reading 0,0,7 then 5,0,0,0 to give raw 75000. "-0" yields raw 0, with no separate negative zero.
TEST(CurrencyTest, ParsesDecimalStrings) {
  struct Case {
    const char* text;
    std::int64_t raw;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"3571.79", 35717900},
      {"6.80", 68000},
      {"0.0001", 1},
      {"-0.0050", -50},
      {"12", 120000},
      {"007.5", 75000},
      {"922337203685477.5807", std::numeric_limits<std::int64_t>::max()},
      {"-922337203685477.5808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    const auto parsed = Currency::Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->Raw(), c.raw) << c.text;
  }
}

// The two range cases sit one past each end. Without a sign, 922337203685477.5808 exceeds the
// positive limit of 2^63 - 1, while the same digits after "-" would still fit.
TEST(CurrencyTest, RejectsWhatIsNotAFourDecimalNumber) {
  for (const char* text :
       {"", "-", ".5", "5.", "1.23456", "+1", "1e3", " 1", "1 ", "1,5", "--1", "0x10",
        "922337203685477.5808", "-922337203685477.5809", "99999999999999999999"}) {
    EXPECT_FALSE(Currency::Parse(text).has_value()) << '"' << text << '"';
  }
}

// The minimum raw value checks that the magnitude is taken as unsigned, since negating it as int64
// would not fit.
TEST(CurrencyTest, PrintsFourDecimals) {
  EXPECT_EQ(Currency::FromRaw(0).ToString(), "0.0000");
  EXPECT_EQ(Currency::FromRaw(1260632).ToString(), "126.0632");
  EXPECT_EQ(Currency::FromRaw(-50).ToString(), "-0.0050");
  EXPECT_EQ(Currency::FromRaw(std::numeric_limits<std::int64_t>::min()).ToString(),
            "-922337203685477.5808");
}

}  // namespace
}  // namespace tamsenpak
