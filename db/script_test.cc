// Tests of script splitting.
#include "db/script.h"

#include <gtest/gtest.h>

namespace db {
namespace {

TEST(SplitScript, FollowsTheTerminatorAndIgnoresItInLiteralsAndComments) {
  // Exercises ';' inside literals and comments, a switch to '^' and back, and a final blank piece
  // that must be dropped.
  const char* script =
      "-- leading comment\n"
      "CREATE TABLE a (x VARCHAR(3) DEFAULT ';');\n"
      "/* ; */ INSERT INTO a VALUES ('a;b');\n"
      "SET TERM ^ ;\n"
      "CREATE TRIGGER t FOR a BEFORE INSERT AS BEGIN NEW.x = ';'; END^\n"
      "-- comment; with terminator ^\n"
      "SET TERM ; ^\n"
      "COMMIT;\n"
      "  ;  \n";
  // Leading comments stay with their statement and SET TERM lines vanish. "COMMIT" remains,
  // because only RunScript skips it.
  EXPECT_EQ(SplitScript(script),
            (std::vector<std::string>{
                "-- leading comment\nCREATE TABLE a (x VARCHAR(3) DEFAULT ';')",
                "/* ; */ INSERT INTO a VALUES ('a;b')",
                "CREATE TRIGGER t FOR a BEFORE INSERT AS BEGIN NEW.x = ';'; END",
                "COMMIT",
            }));
}

}  // namespace
}  // namespace db
