// tamsenpak-calc end to end: the built program reads JSON Lines and answers line by line, goes
// on after a rejected line and then exits non-zero; --version prints the library's versions.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ToolRun {
  int exit_code;
  std::vector<std::string> lines;
};

// Runs the tool with `input` on standard input and `args`, collecting its standard output.
ToolRun RunTool(const std::string& input, const std::string& args = "") {
  // The directory name carries the process id, so test processes running at the same time use
  // separate files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tamsenpak_calc_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto in_path = dir / "in.jsonl";
  const auto out_path = dir / "out.jsonl";
  std::ofstream(in_path, std::ios::binary) << input;
  // TAMSENPAK_CALC names the built program. The shell feeds the input file to standard input and
  // writes standard output to a file.
  const std::string command = std::string("'") + TAMSENPAK_CALC + "' " + args + " < '" +
                              in_path.string() + "' > '" + out_path.string() + "'";
  const int status = std::system(command.c_str());
  // The value is -1 when the tool did not exit normally, for example when it was killed by a
  // signal.
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
  std::ifstream out(out_path, std::ios::binary);
  // getline drops each newline, so every entry is one output line without it.
  for (std::string line; std::getline(out, line);) run.lines.push_back(line);
  // The files are removed before returning, whatever the outcome.
  std::filesystem::remove_all(dir);
  return run;
}

const char kExampleRequest[] =
    R"({"class":"TJSFKRATU142","field":{"FWSCode":"W1","FProductType":"P1","MoneySum":"3571.79",)"
    R"("MoneyPay":"0","MoneyDelivery":"0","MoneyBreach":"0","MoneySumC":"0","MoneySumG":"0",)"
    R"("Discount":0,"IsMoneyPropity":true,"IsFB":false,"FreePaper":5,"UnitPrice":"6.80",)"
    R"("Indicator1":"0","Indicator2":"0"}})";
const char kExampleAnswer[] =
    R"({"CashJS":{"FCountSum":"525.2632","FCountSum2":"499.0000","FUnitPrice":"5.0000",)"
    R"("FCashPay":"2626.3160","FCashPayed":"0.0000"},"CashOfBack":{"FMemo":)"
    R"("结清报款,返5%赠报,计126.06元.","FCashSum":"126.0632","FIsCashPropity":"126.0632",)"
    R"("FCashZDL":"0.0000","FCashCZZS":"0.0000","FCashGZZS":"0.0000",)"
    R"("FCashIncrement":"0.0000"},"errors":{"JSCash":"","JSCashOfBack":""}})";

TEST(TamsenpakCalcTest, AnswersEveryLineInOrder) {
  // The second request ends in \r\n. The tool drops the \r, so both answers are identical.
  const ToolRun run = RunTool(std::string(kExampleRequest) + "\n" + kExampleRequest + "\r\n");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], kExampleAnswer);
  EXPECT_EQ(run.lines[1], kExampleAnswer);
}

TEST(TamsenpakCalcTest, GoesOnAfterARejectedLineAndFailsAtTheEnd) {
  // The last request has no final newline, but getline still returns it, so three lines come back.
  const ToolRun run = RunTool(std::string(kExampleRequest) + "\n{oops\n" + kExampleRequest);
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], kExampleAnswer);
  EXPECT_TRUE(run.lines[1].starts_with(R"({"error":"not valid JSON)")) << run.lines[1];
  EXPECT_EQ(run.lines[2], kExampleAnswer);
}

TEST(TamsenpakCalcTest, PrintsTheVersions) {
  // With empty input, --version prints and exits before any line is read.
  const ToolRun run = RunTool("", "--version");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], "tamsenpak-calc: file version 1.9.0.0, product version 1.0.0.0");
}

}  // namespace
