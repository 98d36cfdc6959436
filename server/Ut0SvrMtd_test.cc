#include "server/Ut0SvrMtd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(TServerMethods1, EchoAndReverse) {
  TServerMethods1 m;
  struct Case {
    std::string in, echo_rev;
  } cases[] = {
      {"", ""},
      {"abc", "cba"},
      {"学年第2学期", "期学2第年学"},
      // Outside the basic plane: two swapped surrogates, each not valid alone.
      {"a\xF0\x9F\x98\x80" "b", "b\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.EchoString(c.in), c.in);
    EXPECT_EQ(m.ReverseString(c.in), c.echo_rev) << c.in;
  }
  EXPECT_FALSE(m.GetDataSet("DBCon", "2014-2015学年第2学期"));
  EXPECT_FALSE(m.GetDataSet("", ""));
}

// The id is written on the session's thread and read on another: a reader
// always sees one whole value, never a mix.
TEST(TServerMethods1, ClientIdIsExchangedWhole) {
  TServerMethods1 m;
  const std::string a(4096, 'a'), b(16, 'b');
  EXPECT_EQ(m.ClientId(), "");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) m.SetClientId(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    std::string seen = m.ClientId();
    ASSERT_TRUE(seen.empty() || seen == a || seen == b) << seen.size();
  }
  stop = true;
  writer.join();
}

TEST(TServerMethods1, MethodTableNamesThePublicMethods) {
  const auto& info = TServerMethods1::ClassInfo();
  EXPECT_EQ(info.name, "TServerMethods1");
  for (const char* name : {"EchoString", "reversestring", "SetClientId", "GetDataSet"})
    EXPECT_NE(info.FindMethod(name), nullptr) << name;
}

}  // namespace
