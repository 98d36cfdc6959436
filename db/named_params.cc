// ":NAME" to "?" translation; see named_params.h.
#include "db/named_params.h"

#include <cctype>

#include "db/sql_text.h"

namespace db {

// Only parameter tokens are rewritten; TokenizeSql has already separated literals, quoted names
// and comments, so all other text is copied byte for byte.
PositionalSql TranslateNamedParams(std::string_view sql) {
  PositionalSql out;
  out.sql.reserve(sql.size());
  for (const SqlToken& t : TokenizeSql(sql)) {
    if (t.kind != SqlTokenKind::kParam) {
      out.sql.append(sql.substr(t.begin, t.end - t.begin));
      continue;
    }
    // Drops the leading colon and upper-cases the rest, so ":OwnerName" is recorded as
    // "OWNERNAME".
    std::string name(sql.substr(t.begin + 1, t.end - t.begin - 1));
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    out.names.push_back(std::move(name));
    out.sql.push_back('?');
  }
  return out;
}

}  // namespace db
