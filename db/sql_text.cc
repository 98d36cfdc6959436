// Firebird SQL lexer and the main-clause edits of a select text.
#include "db/sql_text.h"

#include <cctype>
#include <optional>
#include <utility>

namespace db {
namespace {

bool IsWordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsWordPart(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Where a quoted run that starts with `quote` at i ends: after the closing
// quote, a doubled quote standing for one.
std::size_t QuotedEnd(std::string_view s, std::size_t i, char quote) {
  for (++i; i < s.size(); ++i) {
    if (s[i] != quote) continue;
    if (i + 1 < s.size() && s[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return s.size();
}

// q'x...x' with ( [ { < closed by ) ] } >. REQUIRES: s[i..i+2] is q' and a
// delimiter follows.
std::size_t QStringEnd(std::string_view s, std::size_t i) {
  char open = s[i + 2];
  char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open == '<' ? '>' : open;
  for (std::size_t j = i + 3; j + 1 < s.size(); ++j)
    if (s[j] == close && s[j + 1] == '\'') return j + 2;
  return s.size();
}

}  // namespace

std::vector<SqlToken> TokenizeSql(std::string_view s) {
  std::vector<SqlToken> tokens;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < n ? static_cast<unsigned char>(s[k]) : 0; };
  while (i < n) {
    const std::size_t begin = i;
    const unsigned char c = at(i);
    SqlTokenKind kind;
    if (std::isspace(c)) {
      kind = SqlTokenKind::kSpace;
      while (i < n && std::isspace(at(i))) ++i;
    } else if (c == '-' && at(i + 1) == '-') {
      kind = SqlTokenKind::kComment;
      std::size_t eol = s.find('\n', i);
      i = eol == std::string_view::npos ? n : eol;
    } else if (c == '/' && at(i + 1) == '*') {
      kind = SqlTokenKind::kComment;
      std::size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if ((c == 'q' || c == 'Q') && at(i + 1) == '\'' && i + 2 < n) {
      kind = SqlTokenKind::kString;
      i = QStringEnd(s, i);
    } else if (c == '\'') {
      kind = SqlTokenKind::kString;
      i = QuotedEnd(s, i, '\'');
    } else if (c == '"') {
      kind = SqlTokenKind::kQuotedName;
      i = QuotedEnd(s, i, '"');
    } else if (IsWordStart(c)) {
      kind = SqlTokenKind::kWord;
      while (i < n && IsWordPart(at(i))) ++i;
    } else if (std::isdigit(c) || (c == '.' && std::isdigit(at(i + 1)))) {
      kind = SqlTokenKind::kNumber;
      while (i < n && (std::isalnum(at(i)) || at(i) == '.' ||
                       ((at(i) == '+' || at(i) == '-') && (at(i - 1) == 'e' || at(i - 1) == 'E'))))
        ++i;
    } else if (c == ':' && IsWordStart(at(i + 1))) {
      kind = SqlTokenKind::kParam;
      for (++i; i < n && IsWordPart(at(i));) ++i;
    } else {
      kind = c == '('   ? SqlTokenKind::kOpen
             : c == ')' ? SqlTokenKind::kClose
                        : SqlTokenKind::kOther;
      ++i;
    }
    tokens.push_back({kind, begin, i});
  }
  return tokens;
}

namespace {

// The tokens that carry meaning (no blanks, no comments), with their bracket
// depth, and the words that begin the clauses of a select.
class SelectText {
 public:
  explicit SelectText(std::string_view sql) : sql_(sql) {
    int depth = 0;
    for (const SqlToken& t : TokenizeSql(sql)) {
      if (t.kind == SqlTokenKind::kSpace || t.kind == SqlTokenKind::kComment) continue;
      if (t.kind == SqlTokenKind::kClose && depth > 0) --depth;
      tokens_.push_back({t, depth});
      if (t.kind == SqlTokenKind::kOpen) ++depth;
    }
    // A closing semicolon is not part of the select.
    end_ = tokens_.size();
    if (end_ > 0 && Text(end_ - 1) == ";") --end_;
  }

  std::size_t count() const { return end_; }
  std::size_t Begin(std::size_t k) const { return tokens_[k].token.begin; }
  std::size_t End(std::size_t k) const { return tokens_[k].token.end; }
  // Where text after the last token of the select goes.
  std::size_t TailOffset() const { return end_ == 0 ? sql_.size() : End(end_ - 1); }

  // Is token k, at depth 0, the keyword `word` (and `next` after it, if given)?
  bool IsKeyword(std::size_t k, std::string_view word, std::string_view next = {}) const {
    if (k >= end_ || tokens_[k].depth != 0 || tokens_[k].token.kind != SqlTokenKind::kWord ||
        !SameWord(Text(k), word))
      return false;
    if (k > 0 && Text(k - 1) == ".") return false;  // a qualified name, not a keyword
    return next.empty() || (k + 1 < end_ && SameWord(Text(k + 1), next));
  }

  // Token k starts one of the clauses in `clauses` ({"ORDER", "BY"}, {"ROWS"}...).
  template <typename Clauses>
  bool StartsClause(std::size_t k, const Clauses& clauses) const {
    for (const auto& [word, next] : clauses)
      if (IsKeyword(k, word, next)) return true;
    return false;
  }

  // Is token k the punctuation `text` at `depth`?
  bool IsText(std::size_t k, std::string_view text, int depth) const {
    return k < end_ && tokens_[k].depth == depth && Text(k) == text;
  }
  // Token k as a name at depth 0: a plain word (upper case) or a quoted name
  // (unquoted, "" read as one quote); nullopt otherwise.
  std::optional<std::string> Name(std::size_t k) const {
    if (k >= end_ || tokens_[k].depth != 0) return std::nullopt;
    std::string_view t = Text(k);
    if (tokens_[k].token.kind == SqlTokenKind::kWord) {
      std::string out(t);
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return out;
    }
    if (tokens_[k].token.kind == SqlTokenKind::kQuotedName && t.size() >= 2) {
      std::string out;
      for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        out += t[i];
        if (t[i] == '"') ++i;
      }
      return out;
    }
    return std::nullopt;
  }

  // The first k in [from, to) for which f(k) holds, else `to`.
  template <typename F>
  std::size_t Find(std::size_t from, std::size_t to, F&& f) const {
    for (std::size_t k = from; k < to; ++k)
      if (f(k)) return k;
    return to;
  }

 private:
  struct Entry {
    SqlToken token;
    int depth;
  };
  std::string_view Text(std::size_t k) const {
    return sql_.substr(tokens_[k].token.begin, tokens_[k].token.end - tokens_[k].token.begin);
  }
  static bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
        return false;
    return true;
  }

  std::string_view sql_;
  std::vector<Entry> tokens_;
  std::size_t end_ = 0;
};

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// A clause's text as it goes into the statement. A line comment at its end
// would swallow what follows, so such a text ends its line.
std::string ClauseText(std::string_view text) {
  std::string out(text);
  if (out.find("--") != std::string::npos) out += '\n';
  return out;
}

// Replaces [begin, end) of the text; when the replacement is empty, one of
// the blanks around it goes too, so no double or trailing blank is left.
std::string Splice(std::string_view sql, std::size_t begin, std::size_t end,
                   std::string_view with) {
  auto blank = [&](std::size_t i) { return std::isspace(static_cast<unsigned char>(sql[i])); };
  if (with.empty() && begin > 0 && blank(begin - 1)) {
    if (end == sql.size())
      --begin;
    else if (blank(end))
      ++end;
  }
  std::string out(sql.substr(0, begin));
  out.append(with);
  out.append(sql.substr(end));
  return out;
}

// Inserts a clause ("WHERE ..." or "ORDER BY ...") at offset `at`: before a
// clause keyword, or after the last token of the select.
std::string InsertClause(std::string_view sql, std::size_t at, bool before_keyword,
                         const std::string& clause) {
  std::string text;
  if (at > 0 && !std::isspace(static_cast<unsigned char>(sql[at - 1]))) text += ' ';
  text += clause;
  if (before_keyword && text.back() != '\n') text += ' ';
  return Splice(sql, at, at, text);
}

// What may follow a WHERE clause, and what may follow an ORDER BY list.
using Clause = std::pair<std::string_view, std::string_view>;
constexpr Clause kAfterWhere[] = {{"GROUP", "BY"}, {"HAVING", ""},    {"PLAN", ""},
                                  {"ORDER", "BY"}, {"ROWS", ""},      {"OFFSET", ""},
                                  {"FETCH", ""},   {"FOR", "UPDATE"}, {"WITH", "LOCK"},
                                  {"UNION", ""},   {"WINDOW", ""}};
constexpr Clause kAfterOrderBy[] = {
    {"ROWS", ""}, {"OFFSET", ""}, {"FETCH", ""}, {"FOR", "UPDATE"}, {"WITH", "LOCK"}};

}  // namespace

std::string SetMainWhere(std::string_view sql, std::string_view condition) {
  SelectText s(sql);
  const std::size_t n = s.count();
  // The main select ends where a UNION begins.
  std::size_t union_at = s.Find(0, n, [&](std::size_t k) { return s.IsKeyword(k, "UNION"); });
  std::size_t where = s.Find(0, union_at, [&](std::size_t k) { return s.IsKeyword(k, "WHERE"); });
  bool blank = IsBlank(condition);
  if (where == union_at) {
    if (blank) return std::string(sql);
    std::size_t next = s.Find(0, n, [&](std::size_t k) { return s.StartsClause(k, kAfterWhere); });
    std::string clause = "WHERE " + ClauseText(condition);
    return next < n ? InsertClause(sql, s.Begin(next), true, clause)
                    : InsertClause(sql, s.TailOffset(), false, clause);
  }
  std::size_t next =
      s.Find(where + 1, n, [&](std::size_t k) { return s.StartsClause(k, kAfterWhere); });
  std::size_t last = next - 1;  // the condition's last token (or WHERE itself, if empty)
  if (blank) return Splice(sql, s.Begin(where), s.End(last), "");
  std::size_t begin = last > where ? s.Begin(where + 1) : s.End(where);
  std::string text = ClauseText(condition);
  if (last == where) text.insert(text.begin(), ' ');
  return Splice(sql, begin, s.End(last), text);
}

std::vector<std::string> SelectTables(std::string_view sql) {
  SelectText s(sql);
  const std::size_t n = s.count();
  std::size_t end = s.Find(0, n, [&](std::size_t k) { return s.IsKeyword(k, "UNION"); });
  std::size_t from = s.Find(0, end, [&](std::size_t k) { return s.IsKeyword(k, "FROM"); });
  std::size_t stop = s.Find(from, end, [&](std::size_t k) {
    return s.IsKeyword(k, "WHERE") || s.StartsClause(k, kAfterWhere);
  });
  std::vector<std::string> tables;
  for (std::size_t k = from; k + 1 < stop; ++k) {
    bool starts = s.IsKeyword(k, "FROM") || s.IsKeyword(k, "JOIN") || s.IsText(k, ",", 0);
    if (!starts) continue;
    std::optional<std::string> name = s.Name(k + 1);
    if (name) tables.push_back(*name);
  }
  return tables;
}

std::string SetMainOrderBy(std::string_view sql, std::string_view order_by) {
  SelectText s(sql);
  const std::size_t n = s.count();
  std::size_t order = s.Find(0, n, [&](std::size_t k) { return s.IsKeyword(k, "ORDER", "BY"); });
  bool blank = IsBlank(order_by);
  if (order == n) {
    if (blank) return std::string(sql);
    std::size_t next =
        s.Find(0, n, [&](std::size_t k) { return s.StartsClause(k, kAfterOrderBy); });
    std::string clause = "ORDER BY " + ClauseText(order_by);
    return next < n ? InsertClause(sql, s.Begin(next), true, clause)
                    : InsertClause(sql, s.TailOffset(), false, clause);
  }
  std::size_t by = order + 1;
  std::size_t next =
      s.Find(by + 1, n, [&](std::size_t k) { return s.StartsClause(k, kAfterOrderBy); });
  std::size_t last = next - 1;
  if (blank) return Splice(sql, s.Begin(order), s.End(last), "");
  std::size_t begin = last > by ? s.Begin(by + 1) : s.End(by);
  std::string text = ClauseText(order_by);
  if (last == by) text.insert(text.begin(), ' ');
  return Splice(sql, begin, s.End(last), text);
}

}  // namespace db
