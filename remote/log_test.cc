// The log keeps one line per entry whatever clients send, and does not
// flood with repeats.
#include "remote/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogQuiet(true);
    SetLogObserver([this](std::string_view line) { lines_.emplace_back(line); });
    LogLine("start of the test");  // no repeat of an earlier test's last line
    lines_.clear();
  }
  void TearDown() override {
    SetLogObserver(nullptr);
    SetLogQuiet(false);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, ClientTextCannotForgeOrFloodLines) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"callback id desk\n2099-01-01 00:00:00 brevant: exit requested: stopping the server",
       "callback id desk\\n2099-01-01 00:00:00 brevant: exit requested: stopping the server"},
      {"a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1b[2Jd\\x7f"},
      {"学年第2学期 stays as it is", "学年第2学期 stays as it is"},
  };
  for (const Case& c : cases) {
    LogLine(c.in);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), c.out);
  }
  // Long lines are cut, never in the middle of a character.
  std::string long_text(kMaxLogLineBytes - 1, 'x');
  long_text += "学" + std::string(5000, 'y');
  EXPECT_EQ(LogSafeText(long_text), std::string(kMaxLogLineBytes - 1, 'x') + "... (" +
                                        std::to_string(long_text.size()) + " bytes)");
}

TEST_F(LogTest, RepeatsAreCountedNotWritten) {
  for (int i = 0; i < 100; ++i) LogLine("accept failed: Too many open files");
  EXPECT_EQ(lines_, std::vector<std::string>{"accept failed: Too many open files"});
  LogLine("session 7 opened");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"accept failed: Too many open files",
                                      "(the line before came 99 more times)", "session 7 opened"}));
}

}  // namespace
}  // namespace remote
