// Terminal tables: widths in terminal columns, cutting, escapes, alignment.
#include "client/cli/text_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brevant_cli {
namespace {

TEST(TextTable, MeasuresCutsAndEscapesCells) {
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  const Case widths[] = {
      {"", 0},         {"abc", 3},     {"学年第2学期", 11},  // five wide characters and a digit
      {"ｶﾅ", 2},       {"e\u0301", 1},  // half-width kana; a combining accent takes no column
      {"\xff\xfe", 2},                  // invalid bytes count one each
  };
  for (const Case& c : widths) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;

  EXPECT_EQ(FitWidth("short", 10), "short");
  EXPECT_EQ(FitWidth("abcdefgh", 5), "abcd…");
  EXPECT_EQ(FitWidth("学年第2学期", 6), "学年…");  // never half a wide character
  EXPECT_EQ(DisplayWidth(FitWidth("学年第2学期", 6)), 5u);

  EXPECT_EQ(CellText("two\nlines\tand\x1b[2Jclear"), "two\\nlines\\tand\\x1b[2Jclear");
  EXPECT_EQ(CellText("甲乙"), "甲乙");
}

TEST(TextTable, AlignsColumnsInTerminalColumns) {
  std::ostringstream out;
  TextTable table(out, {"CODE", "NAME", "MONEY"}, {false, false, true});
  table.AddRow({"A1", "甲", "12.5000"});
  table.AddRow({"B2", "beta", "-0.2500"});
  table.AddRow({"C3", std::string(60, 'x'), ""});
  table.Finish(true);
  std::string x39 = std::string(39, 'x') + "…";
  EXPECT_EQ(out.str(), "CODE  NAME" + std::string(36, ' ') +
                           "  MONEY\n"
                           "----  " +
                           std::string(40, '-') +
                           "  -------\n"
                           "A1    甲" +
                           std::string(38, ' ') +
                           "  12.5000\n"
                           "B2    beta" +
                           std::string(36, ' ') +
                           "  -0.2500\n"
                           "C3    " +
                           x39 +
                           "\n"  // no blanks at the end of a line
                           "(3 rows, more)\n");
}

TEST(TextTable, RowsAfterTheMeasuredOnesKeepTheWidths) {
  std::ostringstream out;
  TextTable table(out, {"N"}, {true});
  for (std::size_t i = 0; i < TextTable::kRowsMeasured; ++i) table.AddRow({"1"});
  // The head is out: a wider row is cut to the measured width.
  EXPECT_NE(out.str().find("N\n-\n1\n"), std::string::npos);
  table.AddRow({"12345"});
  table.Finish(false);
  EXPECT_NE(out.str().find("\n…\n(201 rows)\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace brevant_cli
