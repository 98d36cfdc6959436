// Tests of term naming, listing and location.
#include "server/UtFunction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "db/testing.h"

namespace brevant {
namespace {

namespace fs = std::filesystem;

// The integers are formatted without padding, so "091" gives 9 and "209-2010", and "990" gives 99
// and 99 + 1 = 100, "2099-20100".
TEST(GetTermName, MakesTermNamesOrComplains) {
  const std::pair<std::string, std::string> cases[] = {
      {"QUARTZMEADOW142.fdb", "2014-2015学年第2学期"},
      {"/srv/data/QUARTZMEADOW142.fdb", "2014-2015学年第2学期"},
      {"QUARTZMEADOW091.fdb", "209-2010学年第1学期"},
      {"QUARTZMEADOW990.fdb", "2099-20100学年第0学期"},
      {"quartzmeadow142.FDB", "2014-2015学年第2学期"},
      {"./Data/QUARTZMEADOWAB1.fdb", "./Data/QUARTZMEADOWAB1.fdb-学期库文件名不符合规范！"},
      {"QUARTZMEADOW14x.fdb", "QUARTZMEADOW14x.fdb-学期库文件名不符合规范！"},
      {"QUARTZMEADOW1\t2.fdb", "QUARTZMEADOW1\t2.fdb-学期库文件名不符合规范！"},
      {".fdb", ".fdb-学期库文件名不符合规范！"},
      {"42", "2042-2043学年第2学期"},  // shorter than three: Y from "42", T from "2"
  };
  for (const auto& [file, expected] : cases) EXPECT_EQ(GetTermName(file), expected) << file;
}

// Positions count Unicode characters, so each 学 is one. For "209-2010学年第1学期", characters 3, 4 and
// 13 are '9', '-' and '学'. A position past the end, as 13 in "2014", adds nothing.
TEST(TermFileName, TakesCharactersThreeFourAndThirteen) {
  const std::pair<std::string, std::string> cases[] = {
      {"2014-2015学年第2学期", "QUARTZMEADOW142.fdb"},
      {"209-2010学年第1学期", "QUARTZMEADOW9-学.fdb"},  // does not lead back to ...091
      {"2099-20100学年第0学期", "QUARTZMEADOW99第.fdb"},
      {"2014", "QUARTZMEADOW14.fdb"},
      {"", "QUARTZMEADOW.fdb"},
  };
  for (const auto& [term, expected] : cases) EXPECT_EQ(TermFileName(term), expected) << term;
}

TEST(TermFileName, RefusesNamesThatChangeThePath) {
  // In "2014-2015学年第.学期x", characters 3, 4 and 13 are '1', '4' and '.', giving
  // "QUARTZMEADOW14..fdb", whose ".." is refused.
  for (const char* term :
       {"20/4-2015学年第2学期", "20\\4-2015学年第2学期", "20..-2015学年第2学期",
        "20:1-2015学年第2学期", "2014-2015学年第.学期x", "20\n4-2015学年第2学期"}) {
    EXPECT_THROW(TermFileName(term), TermNameError) << term;
  }
  // The explicit length 25 keeps the NUL in the string. The literal is split so that "\0" and the
  // following '4' are not read as one octal escape.
  std::string with_nul(
      "20\0"
      "4-2015学年第2学期",
      25);
  EXPECT_THROW(TermFileName(with_nul), TermNameError);
}

// Error texts show a client's name escaped and cut short.
TEST(ShownName, EscapesControlCharactersAndCutsLongNames) {
  // Escapes use two uppercase hex digits, and 0x7F counts as a control character.
  EXPECT_EQ(ShownName("a\nb\x7f"), "a\\x0Ab\\x7F");
  EXPECT_EQ(ShownName(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(ShownName(std::string(10000, 'x')), std::string(64, 'x') + "...");
  // The limit counts characters, not bytes: 64 three-byte characters are kept whole.
  std::string chinese;
  for (int i = 0; i < 70; ++i) chinese += "学";
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += "学";
  EXPECT_EQ(ShownName(chinese), first64 + "...");
  // The text of TermNameError shows the name through the same cut, so a 100000-character name
  // still gives a short message.
  try {
    TermFileName("20/4" + std::string(100000, 'y'));
    ADD_FAILURE();
  } catch (const TermNameError& e) {
    EXPECT_LT(std::string(e.what()).size(), 300u);
  }
}

// The working folder is the program's own folder. Listing ("Data" under the working folder) and
// opening ("data" beside the program) therefore reach the same folder.
class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.Path();
    fs::create_directories(root_ / "bin");
    location_.program_file = root_ / "bin" / "brevant";
    location_.working_folder = root_ / "bin";
  }
  void Touch(const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }
  void WriteIni(const std::string& text) { std::ofstream(root_ / "bin" / "brevant.ini") << text; }

  db::testing::TempFolder folder_;
  fs::path root_;
  TermLocation location_;
};

TEST_F(LocationTest, ListsMatchingFilesUnderDataWithoutRegardToCase) {
  EXPECT_TRUE(ListTermNames(location_).empty());  // no Data folder
  // The names "1420" and "14" break the three-character pattern, and notes.txt is skipped. "AB1"
  // matches but draws the complaint. other/ repeats 142 and is kept as a duplicate.
  for (const char* file :
       {"bin/data/QUARTZMEADOW142.fdb", "bin/data/quartzmeadow151.FDB",
        "bin/data/QUARTZMEADOWAB1.fdb", "bin/data/QUARTZMEADOW1420.fdb",
        "bin/data/QUARTZMEADOW14.fdb", "bin/data/notes.txt", "bin/data/other/QUARTZMEADOW142.fdb",
        "bin/data/sub/QUARTZMEADOW171.fdb", "bin/data/sub/deeper/QUARTZMEADOW161.fdb"}) {
    Touch(file);
  }
  std::vector<std::string> names = ListTermNames(location_);
  // The complaint carries the path as the search yields it, with the folder spelled as on disk.
  std::vector<std::string> expected{"2014-2015学年第2学期",
                                    "2015-2016学年第1学期",
                                    "./data/QUARTZMEADOWAB1.fdb-学期库文件名不符合规范！",
                                    "2014-2015学年第2学期",
                                    "2017-2018学年第1学期",
                                    "2016-2017学年第1学期"};
  // The file system fixes the order, so only the sorted contents are compared.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  // Depth first: a subfolder's files are listed together, where the subfolder is met.
  auto sub = std::find(names.begin(), names.end(), "2017-2018学年第1学期") - names.begin();
  auto deeper = std::find(names.begin(), names.end(), "2016-2017学年第1学期") - names.begin();
  EXPECT_EQ(std::abs(sub - deeper), 1) << ::testing::PrintToString(names);
}

TEST_F(LocationTest, OpensLocallyBesideTheProgramOrFromTheConfiguredServer) {
  // With no data folder yet, the name falls back to bin/data/file.
  EXPECT_EQ(GetAppPath(location_), (root_ / "bin").string() + "/");
  EXPECT_EQ(TermDatabaseName(location_, "QUARTZMEADOW142.fdb"),
            (root_ / "bin" / "data" / "QUARTZMEADOW142.fdb").string());
  // No exact "data" or file name exists, so both are matched without regard to case.
  Touch("bin/Data/quartzmeadow142.FDB");  // one folder serves listing and opening
  EXPECT_EQ(TermDatabaseName(location_, "QUARTZMEADOW142.fdb"),
            (root_ / "bin" / "Data" / "quartzmeadow142.FDB").string());
  // WriteIni writes brevant.ini beside brevant, which is the IniFile default for this location.
  WriteIni("[DBCon]\nRemoteServer = dbhost\n");
  // A non-empty RemoteServer replaces the local path with server, colon and file name.
  EXPECT_EQ(TermDatabaseName(location_, "QUARTZMEADOW142.fdb"), "dbhost:QUARTZMEADOW142.fdb");
  WriteIni("[DBCon]\nRemoteServer =\n");  // read anew on every call
  EXPECT_EQ(TermDatabaseName(location_, "QUARTZMEADOW142.fdb"),
            (root_ / "bin" / "Data" / "quartzmeadow142.FDB").string());
}

TEST(TermLocation, NamesTheIniAfterTheProgram) {
  TermLocation location;
  location.program_file = "/opt/brevant/brevant";
  EXPECT_EQ(location.IniFile(), "/opt/brevant/brevant.ini");
  // Only the last extension is replaced, so "brevant.bin" gives "brevant.ini".
  location.program_file = "/opt/brevant/brevant.bin";
  EXPECT_EQ(location.IniFile(), "/opt/brevant/brevant.ini");
  // FromProcess reads the running program, here the test binary itself.
  EXPECT_EQ(TermLocation::FromProcess().program_file.filename(), "brevant_units_db_test");
}

}  // namespace
}  // namespace brevant
