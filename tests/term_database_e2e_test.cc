// The session's database methods through the real brevant program over TCP,
// on an embedded term database beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "client/brevant_client.h"
#include "tests/server_process.h"

namespace {

using nlohmann::json;
using testing_support::ServerProcess;

class TermDatabaseE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testing_support::StartWithTermDatabase().release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    delete server_;
  }
  std::unique_ptr<brevant::Client> Connect() {
    brevant::ClientOptions o;
    o.port = static_cast<std::uint16_t>(server_->ListeningPort());
    return std::make_unique<brevant::Client>(o);
  }
  static ServerProcess* server_;
};
ServerProcess* TermDatabaseE2E::server_ = nullptr;

TEST_F(TermDatabaseE2E, ListChooseAndAskTheTime) {
  auto c = Connect();
  EXPECT_EQ(c->Call("TServerMethods1.GetDBList"), json({"2014-2015学年第2学期"}));
  c->Call("TServerMethods1.SetDB", {"dbcon", "2014-2015学年第2学期"});
  std::string now = c->Call("TServerMethods1.GetServerTime");
  EXPECT_EQ(now.size(), 24u) << now;  // YYYY-MM-DDTHH:MM:SS.ffff
  EXPECT_EQ(now[10], 'T');
  c->Call("TServerMethods1.SetDBClose", {"DBCon"});
  c->Call("TServerMethods1.SetDBClose", {"DBCon2"});  // never opened: nothing happens
  // Reopens on demand with the term last chosen.
  EXPECT_EQ(c->Call("TServerMethods1.GetServerTime").get<std::string>().size(), 24u);
}

TEST_F(TermDatabaseE2E, BadNamesFailClearlyAndTheSessionGoesOn) {
  auto c = Connect();
  struct Case {
    const char* method;
    json params;
    const char* expect;
  } cases[] = {
      {"TServerMethods1.GetServerTime", json::array(), ""},  // no term chosen yet
      {"TServerMethods1.SetDB", {"DBCon3", "2014-2015学年第2学期"}, "DBCon3"},
      {"TServerMethods1.SetDBClose", {"trRead"}, "trRead"},
      {"TServerMethods1.SetDB", {"DBCon", "20../-20..学年第/学期"}, ""},
      {"TServerMethods1.SetDB", {"DBCon", "2099-2100学年第1学期"}, "QUARTZMEADOW991.fdb"},
  };
  for (const auto& k : cases) {
    try {
      c->Call(k.method, k.params);
      ADD_FAILURE() << k.method << " " << k.params.dump() << " succeeded";
    } catch (const brevant::RemoteError& e) {
      EXPECT_NE(std::string(e.what()).find(k.expect), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(c->Call("TServerMethods1.EchoString", {"alive"}), "alive");
  // Errors name the term and its file, never the server's folders or what a
  // link in the data folder leads to; a link leading out is not opened. The
  // full story goes to the log.
  std::filesystem::create_symlink("/etc/passwd", server_->folder() + "/data/QUARTZMEADOW981.fdb");
  struct Hidden {
    const char* term;
    const char* expect;
  } hidden[] = {
      {"2099-2100学年第1学期",
       "cannot open the term database of 2099-2100学年第1学期 "
       "(QUARTZMEADOW991.fdb): "},
      {"2098-2099学年第1学期", "(QUARTZMEADOW981.fdb): the file lies outside the data folder"},
  };
  for (const Hidden& h : hidden) {
    c->Call("TServerMethods1.SetDB", {"DBCon", testing_support::kTestTerm});
    try {
      c->Call("TServerMethods1.SetDB", {"DBCon", h.term});
      ADD_FAILURE() << h.term << " opened";
    } catch (const brevant::RemoteError& e) {
      std::string text = e.what();
      EXPECT_NE(text.find(h.expect), std::string::npos) << text;
      EXPECT_EQ(text.find(server_->folder()), std::string::npos) << text;
      EXPECT_EQ(text.find("/etc/passwd"), std::string::npos) << text;
    }
    // The next request tries again, and neither hides less nor falls back on
    // the term chosen before.
    try {
      c->Call("TServerMethods1.GetServerTime", nlohmann::json::array());
      ADD_FAILURE() << "a request after the failed SetDB of " << h.term << " was served";
    } catch (const brevant::RemoteError& e) {
      std::string text = e.what();
      EXPECT_EQ(text.find(server_->folder()), std::string::npos) << text;
      EXPECT_EQ(text.find("/etc/passwd"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(server_->WaitForLog("leads to /etc/passwd, outside the data folder"))
      << server_->Log();
  // The password never appears in what the server writes.
  EXPECT_EQ(server_->Log().find("lindqorth"), std::string::npos);
}

}  // namespace

namespace {

// The tool builds a term database under a temporary name and renames it only
// when complete; a stale temporary file from an earlier failure does not count.
TEST(TermDbTool, BuildsUnderATemporaryNameAndNeverOverwrites) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(::testing::TempDir()) / "termdb-tool";
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "QUARTZMEADOW142.fdb.part") << "left over from a failed run";
  std::string command =
      std::string(BREVANT_TERMDB) + " --term 142 --folder " + folder.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(folder / "QUARTZMEADOW142.fdb"));
  EXPECT_FALSE(fs::exists(folder / "QUARTZMEADOW142.fdb.part"));
  auto size = fs::file_size(folder / "QUARTZMEADOW142.fdb");
  EXPECT_NE(std::system(command.c_str()), 0);  // exists already: refused, untouched
  EXPECT_EQ(fs::file_size(folder / "QUARTZMEADOW142.fdb"), size);
  fs::remove_all(folder);
}

}  // namespace
