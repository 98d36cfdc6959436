// Script splitting and running; see script.h.
#include "db/script.h"

#include <cctype>

#include "db/error.h"
#include "db/statement.h"

namespace db {

namespace {

std::string Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// True when `statement` holds nothing but comments and blanks.
bool OnlyComments(std::string_view statement) {
  size_t i = 0;
  while (i < statement.size()) {
    if (std::isspace(static_cast<unsigned char>(statement[i]))) {
      ++i;
    } else if (statement.substr(i, 2) == "--") {
      size_t end = statement.find('\n', i);
      i = end == std::string_view::npos ? statement.size() : end + 1;
    } else if (statement.substr(i, 2) == "/*") {
      size_t end = statement.find("*/", i + 2);
      i = end == std::string_view::npos ? statement.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitScript(std::string_view script) {
  std::vector<std::string> statements;
  // Starts as ";" and is replaced whenever a SET TERM piece is found. The new terminator applies
  // from the next character on.
  std::string terminator = ";";
  std::string current;
  size_t i = 0;
  auto finish = [&] {
    std::string statement = Trim(current);
    current.clear();
    // Drops pieces that hold nothing, such as "  ;  ", and pieces that hold only comments.
    if (statement.empty() || OnlyComments(statement)) return;
    std::string upper = Upper(statement);
    // Comments may lead the SET TERM line.
    size_t at = upper.find("SET TERM");
    // "SET TERM ^ ;" ends at the old ";", trims to "SET TERM ^", and the text after the 8
    // characters of "SET TERM" trims to "^". "SET TERM" found later in a statement is not taken.
    if (at != std::string::npos && OnlyComments(statement.substr(0, at))) {
      terminator = Trim(statement.substr(at + 8));
      return;
    }
    statements.push_back(statement);
  };
  while (i < script.size()) {
    char c = script[i];
    // Quoted runs are copied whole, so a terminator inside them is not seen. A quote left unclosed
    // takes the rest of the script.
    if (c == '\'' || c == '"') {
      size_t end = script.find(c, i + 1);
      end = end == std::string_view::npos ? script.size() : end + 1;
      current.append(script.substr(i, end - i));
      i = end;
    } else if (script.substr(i, 2) == "--") {
      // The newline itself is not consumed here; it is appended as an ordinary character on the
      // next pass.
      size_t end = script.find('\n', i);
      end = end == std::string_view::npos ? script.size() : end;
      current.append(script.substr(i, end - i));
      i = end;
    } else if (script.substr(i, 2) == "/*") {
      size_t end = script.find("*/", i + 2);
      end = end == std::string_view::npos ? script.size() : end + 2;
      current.append(script.substr(i, end - i));
      i = end;
    } else if (script.substr(i, terminator.size()) == terminator) {
      i += terminator.size();
      finish();
    } else {
      current.push_back(c);
      ++i;
    }
  }
  // Text after the last terminator still becomes a statement.
  finish();
  return statements;
}

void RunScript(Connection& connection, std::string_view script) {
  // One transaction parameter block is built once and reused for every statement.
  const std::vector<unsigned char> tpb = BuildTpb({"write", "wait", "concurrency"});
  for (const std::string& sql : SplitScript(script)) {
    // Only the exact words "COMMIT" and "COMMIT WORK", in any case, are skipped, since each
    // statement commits its own transaction.
    if (Upper(sql) == "COMMIT" || Upper(sql) == "COMMIT WORK") continue;
    try {
      Transaction transaction(connection, tpb);
      Statement statement(transaction, sql);
      statement.Execute(transaction);
      transaction.Commit();
    } catch (const Error& e) {
      // Only the statement's first line is quoted. SQLSTATE, GDS code and usability are carried
      // over unchanged.
      std::string head = sql.substr(0, sql.find('\n'));
      throw Error(std::string(e.what()) + "\nin statement: " + head, e.SqlState(), e.GdsCode(),
                  e.ConnectionUsable());
    }
  }
}

}  // namespace db
