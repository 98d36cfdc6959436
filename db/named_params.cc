// ":NAME" to "?" translation; see named_params.h.
#include "db/named_params.h"

#include <cctype>

namespace db {

namespace {

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNamePart(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

}  // namespace

PositionalSql TranslateNamedParams(std::string_view sql) {
  PositionalSql out;
  out.sql.reserve(sql.size());
  size_t i = 0;
  const size_t n = sql.size();
  auto copy_until = [&](std::string_view end) {
    size_t stop = sql.find(end, i);
    stop = stop == std::string_view::npos ? n : stop + end.size();
    out.sql.append(sql.substr(i, stop - i));
    i = stop;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Doubled quotes inside are two adjacent quoted runs; copying them one by one is the same.
      out.sql.push_back(c);
      ++i;
      copy_until(std::string_view(&c, 1));
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      copy_until("\n");
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      out.sql.append("/*");
      i += 2;
      copy_until("*/");
    } else if (c == ':' && i + 1 < n && IsNameStart(sql[i + 1])) {
      size_t start = ++i;
      while (i < n && IsNamePart(sql[i])) ++i;
      std::string name(sql.substr(start, i - start));
      for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.names.push_back(std::move(name));
      out.sql.push_back('?');
    } else {
      out.sql.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace db
