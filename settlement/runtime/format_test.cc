// The formatter: directives, the two-decimal rendering of Currency with ties to even, the
// decimal separator, and misuse.
#include "runtime/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "runtime/errors.h"

namespace tamsenpak {
namespace {

TEST(FormatTest, CurrencyRendersTwoDecimalsWithTiesToEven) {
  struct Case {
    std::int64_t raw;
    const char* text;
  };
  const Case cases[] = {
      {10000000, "1000.00"},
      {1250, "0.12"},  // 12.5 hundredths, even neighbour below
      {1350, "0.14"},  // 13.5 hundredths, even neighbour above
      {-1250, "-0.12"},
      {-1350, "-0.14"},
      {1251, "0.13"},
      {1249, "0.12"},
      {1260632, "126.06"},
      {50, "0.00"},  // half a hundredth rounds to the even 0
      {150, "0.02"},
      {3, "0.00"},
      {-40, "-0.00"},  // a negative amount keeps its sign even when it renders as zero
      {9999950, "1000.00"},
      {0, "0.00"},
      {std::numeric_limits<std::int64_t>::max(), "922337203685477.58"},
      {std::numeric_limits<std::int64_t>::min(), "-922337203685477.58"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format("%f", {Currency::FromRaw(c.raw)}), c.text) << c.raw;
  }
}

TEST(FormatTest, ReplacesDirectivesLeftToRight) {
  EXPECT_EQ(Format("结清报款,返%d%%赠报,计%f元.", {Integer{5}, Currency::FromRaw(1260632)}),
            "结清报款,返5%赠报,计126.06元.");
  EXPECT_EQ(Format("%s 高中增量%f份", {"初中", Currency::FromRaw(5000000)}),
            "初中 高中增量500.00份");
  EXPECT_EQ(Format("%s|%s", {"", "x"}), "|x");
  EXPECT_EQ(Format("%d %d", {Integer{-5}, std::numeric_limits<Integer>::min()}), "-5 -2147483648");
  EXPECT_EQ(Format("100%%", {}), "100%");
}

TEST(FormatTest, UsesTheDecimalSeparator) {
  SetDecimalSeparator(",");
  const std::string text = Format("%f", {Currency::FromRaw(26400000)});
  SetDecimalSeparator(".");
  EXPECT_EQ(text, "2640,00");
  EXPECT_EQ(Format("%f", {Currency::FromRaw(26400000)}), "2640.00");
}

TEST(FormatTest, RejectsMisuse) {
  EXPECT_THROW(Format("%f", {}), Exception);
  EXPECT_THROW(Format("%d", {Currency()}), Exception);
  EXPECT_THROW(Format("%x", {Integer{1}}), Exception);
  EXPECT_THROW(Format("50%", {}), Exception);
}

}  // namespace
}  // namespace tamsenpak
