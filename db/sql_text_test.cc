/*
 * Checks the SQL text helpers against fixed inputs and expected outputs. The tokenizer test covers
 * literals, quoted names, comments, parameters, numbers and unterminated input. The SetMainWhere
 * and SetMainOrderBy tests cover replacing, adding and removing the main clause, keywords hidden
 * in text, nested selects and unions. The SelectTables test covers joins, comma lists, quoted
 * names and derived tables. Each table-driven loop streams the input SQL on failure, so the
 * failing case is named.
 */
#include "db/sql_text.h"

#include <gtest/gtest.h>

namespace db {
namespace {

// Space tokens are dropped before comparing, so the indexes into kinds count only non-space
// tokens: kinds[3] is the q'{...}' literal and kinds[12] is :Param.
TEST(TokenizeSql, KeepsLiteralsNamesAndCommentsWhole) {
  const std::string sql =
      "select 'it''s -- not' , q'{a 'b' }c}', \"Mixed \"\"Name\", x.y /* where */ -- order\n"
      ":Param 1.5e-3(";
  std::vector<std::string> texts;
  std::vector<SqlTokenKind> kinds;
  for (const SqlToken& t : TokenizeSql(sql)) {
    if (t.kind == SqlTokenKind::kSpace) continue;
    texts.push_back(sql.substr(t.begin, t.end - t.begin));
    kinds.push_back(t.kind);
  }
  // A doubled quote does not end the first literal, and the -- inside it is not a comment. The q'{
  // literal ends only at }', so the quote and } inside it stay in. x.y gives three tokens, and
  // 1.5e-3 gives one number token.
  EXPECT_EQ(texts, (std::vector<std::string>{"select", "'it''s -- not'", ",", "q'{a 'b' }c}'", ",",
                                             "\"Mixed \"\"Name\"", ",", "x", ".", "y",
                                             "/* where */", "-- order", ":Param", "1.5e-3", "("}));
  EXPECT_EQ(kinds[3], SqlTokenKind::kString);
  EXPECT_EQ(kinds[5], SqlTokenKind::kQuotedName);
  EXPECT_EQ(kinds[10], SqlTokenKind::kComment);
  EXPECT_EQ(kinds[12], SqlTokenKind::kParam);
  // Unterminated runs end with the text, and the tokens always cover it.
  for (std::string text : {"select 'open", "select /* open", "select \"open", "q'{x"}) {
    auto tokens = TokenizeSql(text);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back().end, text.size()) << text;
    for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].begin, tokens[i - 1].end);
  }
}

// The main WHERE clause is the outermost select's: never one in brackets, a
// literal, a quoted name or a comment.
TEST(SetMainWhere, ReplacesAddsAndRemovesTheOutermostCondition) {
  // Replaced clauses keep the statement's own WHERE word, and added clauses use upper-case WHERE.
  // Removing a clause also drops the blank before it. A condition ending in a line comment gets a
  // line end before any text that follows it.
  struct Case {
    const char* sql;
    const char* condition;
    const char* expected;
  } cases[] = {
      {"select * from t", "a = 1", "select * from t WHERE a = 1"},
      {"select * from t where b = 2", "a = 1", "select * from t where a = 1"},
      {"select * from t where b = 2", "", "select * from t"},
      {"select * from t", "  ", "select * from t"},
      {"select * from t where b = 2 order by c", "a = 1", "select * from t where a = 1 order by c"},
      {"select * from t where b = 2 order by c", "", "select * from t order by c"},
      {"select * from t order by c", "a = 1", "select * from t WHERE a = 1 order by c"},
      {"select k, count(*) from t group by k having count(*) > 1", "a = 1",
       "select k, count(*) from t WHERE a = 1 group by k having count(*) > 1"},
      {"select * from t plan (t natural)", "a = 1",
       "select * from t WHERE a = 1 plan (t natural)"},
      {"select * from t rows 10", "a = 1", "select * from t WHERE a = 1 rows 10"},
      {"select * from t for update with lock", "a = 1",
       "select * from t WHERE a = 1 for update with lock"},
      {"select * from t;", "a = 1", "select * from t WHERE a = 1;"},
      {"select * from t -- trailing note", "a = 1", "select * from t WHERE a = 1 -- trailing note"},
      // Nested selects, derived tables and function arguments keep their clauses.
      {"select * from (select * from u where x = 1 order by y) d where d.z = 3", "a = 1",
       "select * from (select * from u where x = 1 order by y) d where a = 1"},
      {"select (select max(v) from u where u.k = t.k) from t", "a = 1",
       "select (select max(v) from u where u.k = t.k) from t WHERE a = 1"},
      {"with c as (select * from u where x = 1) select * from c", "a = 1",
       "with c as (select * from u where x = 1) select * from c WHERE a = 1"},
      {"select substring(s from 1 for 2) from t", "a = 1",
       "select substring(s from 1 for 2) from t WHERE a = 1"},
      {"select * from t join u on t.k = u.k and u.o = :OwnerName", "t.a = 1",
       "select * from t join u on t.k = u.k and u.o = :OwnerName WHERE t.a = 1"},
      // Keywords hidden in literals, names and comments.
      {"select 'where x' from t", "a = 1", "select 'where x' from t WHERE a = 1"},
      {"select \"WHERE\" from t /* where b */", "a = 1",
       "select \"WHERE\" from t WHERE a = 1 /* where b */"},
      {"select * from t -- where b = 2\nwhere c = 3", "a = 1",
       "select * from t -- where b = 2\nwhere a = 1"},
      {"select t.rows from t", "a = 1", "select t.rows from t WHERE a = 1"},
      // Only the first select of a union is the main one.
      {"select a from t where b = 1 union select a from u where c = 2", "d = 4",
       "select a from t where d = 4 union select a from u where c = 2"},
      {"select a from t union select a from u", "d = 4",
       "select a from t WHERE d = 4 union select a from u"},
      // A line comment in the condition cannot swallow what follows.
      {"select * from t order by c", "a = 1 -- why", "select * from t WHERE a = 1 -- why\norder by c"},
      {"SELECT * FROM T WHERE B=2 ORDER BY C", "", "SELECT * FROM T ORDER BY C"},
  };
  // The input SQL is streamed with a failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(SetMainWhere(c.sql, c.condition), c.expected) << c.sql;
}

TEST(SetMainOrderBy, ReplacesAddsAndRemovesTheOutermostList) {
  // Unlike WHERE, the ORDER BY of a union is the one after its last select at depth 0, so it is
  // replaced there. An ORDER BY inside OVER (...) or a derived table is left alone.
  struct Case {
    const char* sql;
    const char* order_by;
    const char* expected;
  } cases[] = {
      {"select * from t", "a desc", "select * from t ORDER BY a desc"},
      {"select * from t order by b", "a desc", "select * from t order by a desc"},
      {"select * from t order by b", "", "select * from t"},
      {"select * from t where x = 1 order by b, c", "", "select * from t where x = 1"},
      {"select * from t order by b rows 5", "a", "select * from t order by a rows 5"},
      {"select * from t rows 5", "a", "select * from t ORDER BY a rows 5"},
      {"select * from t for update", "a", "select * from t ORDER BY a for update"},
      {"select * from (select * from u order by y) d", "a",
       "select * from (select * from u order by y) d ORDER BY a"},
      {"select a, row_number() over (order by b) from t", "a",
       "select a, row_number() over (order by b) from t ORDER BY a"},
      {"select a from t union select a from u order by 1", "2",
       "select a from t union select a from u order by 2"},
      {"select * from t /* order by b */", "a", "select * from t ORDER BY a /* order by b */"},
      {"select * from t;", "a", "select * from t ORDER BY a;"},
  };
  for (const auto& c : cases) EXPECT_EQ(SetMainOrderBy(c.sql, c.order_by), c.expected) << c.sql;
  // Both emptied: no WHERE and no ORDER BY clause is left.
  std::string sql = "select * from t where a = 1 order by b";
  // Chaining both removals must leave no stray blanks between or after the remaining clauses.
  EXPECT_EQ(SetMainOrderBy(SetMainWhere(sql, ""), ""), "select * from t");
}

}  // namespace
}  // namespace db

namespace db {
namespace {

TEST(SelectTables, NamesTheTablesOfTheMainFromClause) {
  // Plain names come back upper-cased, and quoted names come back unquoted with "" collapsed to ",
  // so "Mixed""Q" gives Mixed"Q. Aliases such as a, b and d are never listed. Only the first
  // select of a union counts, and an empty text gives no tables.
  struct Case {
    const char* sql;
    std::vector<std::string> tables;
  } cases[] = {
      {"select * from tborder", {"TBORDER"}},
      {"select * from TbOrder a join tbsysdistricts b on a.provincecode = b.provincecode",
       {"TBORDER", "TBSYSDISTRICTS"}},
      {"select * from t1 a, \"Mixed\"\"Q\" b left outer join t3 on t3.k = a.k where a.x = 1",
       {"T1", "Mixed\"Q", "T3"}},
      {"select (select max(k) from inner_t) from outer_t", {"OUTER_T"}},
      {"select * from (select * from derived) d join real_t r on r.k = d.k", {"REAL_T"}},
      {"select 1 from rdb$database union select 2 from other", {"RDB$DATABASE"}},
      {"select substring(s from 1 for 2) from t order by 1", {"T"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectTables(c.sql), c.tables) << c.sql;
}

}  // namespace
}  // namespace db
