// Translation of SQL with ":NAME" parameters into the positional "?" form that Firebird
// prepares. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace db {

struct PositionalSql {
  std::string sql;                 // the text with every parameter replaced by "?"
  std::vector<std::string> names;  // parameter name of each "?", in order, upper case
};

// Replaces each ":NAME" (a letter or underscore, then letters, digits, "_" or "$") by "?".
// Text inside '...' and q'{...}' literals, "..." quoted identifiers, -- and /* */ comments is
// left alone, and so is a colon not followed by a name. Names compare without regard to case.
PositionalSql TranslateNamedParams(std::string_view sql);

}  // namespace db
