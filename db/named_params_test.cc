// Tests of the ":NAME" translation.
#include "db/named_params.h"

#include <gtest/gtest.h>

namespace db {
namespace {

// One example: the input text, the text expected back, and the names expected for its "?" marks,
// in order.
struct Case {
  const char* sql;
  const char* expected_sql;
  std::vector<std::string> expected_names;
};

TEST(TranslateNamedParams, ReplacesNamesOutsideLiteralsAndComments) {
  // A repeated name keeps one entry per use (":a, :b, :A" gives A, B, A). A colon followed by a
  // blank or a digit, an unclosed literal, and q'{...}' text holding a lone quote yield no
  // parameter.
  const Case cases[] = {
      {"select * from t where a = :OwnerName", "select * from t where a = ?", {"OWNERNAME"}},
      {"insert into t values (:a, :b, :A)", "insert into t values (?, ?, ?)", {"A", "B", "A"}},
      {"select ':x' from t where b = :y", "select ':x' from t where b = ?", {"Y"}},
      {"select 'it''s :x' from t", "select 'it''s :x' from t", {}},
      {"select \"col:x\" from t", "select \"col:x\" from t", {}},
      {"select a -- :x\n, :y from t", "select a -- :x\n, ? from t", {"Y"}},
      {"select /* :x */ :y_1$ from t", "select /* :x */ ? from t", {"Y_1$"}},
      {"select : b, 1:2 from t", "select : b, 1:2 from t", {}},
      {"select 'open :x", "select 'open :x", {}},
      {"select q'{it's :x}' from t where b = :y", "select q'{it's :x}' from t where b = ?", {"Y"}},
      {"update t set a = :new_a where k = :old_k", "update t set a = ? where k = ?",
       {"NEW_A", "OLD_K"}},
  };
  for (const Case& c : cases) {
    PositionalSql out = TranslateNamedParams(c.sql);
    // Streaming c.sql into each expectation names the failing case in the message.
    EXPECT_EQ(out.sql, c.expected_sql) << c.sql;
    EXPECT_EQ(out.names, c.expected_names) << c.sql;
  }
}

}  // namespace
}  // namespace db
