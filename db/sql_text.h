// Firebird SQL text as tokens, and the edits a dataset makes to its select
// text: the condition of the main WHERE clause and the ORDER BY list.
//
// The lexer knows what can hide a keyword: '...' literals (with '' inside),
// q'{...}' literals, "..." quoted names, -- and /* */ comments, and brackets.
// The main clauses are those of the outermost select, at bracket depth 0, so
// nested selects, derived tables, CTE bodies and function arguments such as
// SUBSTRING(x FROM 1 FOR 2) are never touched. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db {

enum class SqlTokenKind {
  kSpace,       // blanks and line ends
  kComment,     // -- to the end of the line, or /* ... */
  kString,      // '...' or q'x...x'
  kQuotedName,  // "..."
  kWord,        // a keyword or a plain name
  kNumber,
  kParam,  // :NAME
  kOpen,   // (
  kClose,  // )
  kOther,  // any other character: , . ; = and so on
};

struct SqlToken {
  SqlTokenKind kind;
  std::size_t begin;  // byte offsets into the text
  std::size_t end;
};

// Splits the text into tokens that cover it without gaps. Never fails: an
// unterminated literal, name or comment runs to the end of the text.
std::vector<SqlToken> TokenizeSql(std::string_view sql);

// The select text with its main WHERE condition set to `condition` (given
// without the word WHERE): it replaces the condition there, or a WHERE clause
// is added before GROUP BY, HAVING, PLAN, ORDER BY, ROWS, OFFSET, FETCH,
// FOR UPDATE, WITH LOCK or UNION when the statement has one of them, else
// after its last token. An empty (or blank) condition removes the clause.
std::string SetMainWhere(std::string_view select_sql, std::string_view condition);

// The tables of the main select's FROM clause in order of appearance (those
// after FROM and JOIN, and after commas between them), as named: a quoted
// name without its quotes, a plain name in upper case. Derived tables in
// brackets are skipped.
std::vector<std::string> SelectTables(std::string_view select_sql);

// The same for the ORDER BY list (given without the words ORDER BY). A new
// clause goes before ROWS, OFFSET, FETCH, FOR UPDATE or WITH LOCK when the
// statement has them, else after its last token.
std::string SetMainOrderBy(std::string_view select_sql, std::string_view order_by);

}  // namespace db
