// Running SQL scripts in the form isql reads: statements end with the terminator, which
// "SET TERM x ;" changes (so that trigger bodies can hold ";"). Used to build term databases.
// Pure splitting is thread-safe; RunScript uses the connection from the calling thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace db {

// The statements of `script`, without terminators, comments-only pieces and SET TERM lines.
// Terminators inside literals, quoted identifiers and comments do not count.
std::vector<std::string> SplitScript(std::string_view script);

// Runs every statement of `script` on `connection`, each in a transaction of its own that is
// committed at once (later statements may use objects the earlier ones made).
// "COMMIT" statements are skipped. Throws db::Error naming the statement that failed.
void RunScript(Connection& connection, std::string_view script);

}  // namespace db
