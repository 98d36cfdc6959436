/*
 * Provides the helpers shared by the catalogue end-to-end tests. FieldLines turns a packet's field
 * list into one text line per field, and Table keeps a packet's fields and rows so that rows can
 * be picked by a column's name. Insert, Modify and Delete build the change objects that
 * Table::Delta places beside the fields. CatalogueTest starts one server per suite and keeps it,
 * with an admin session, in static members. SetUp skips each test when that start left server_
 * null, and TearDownTestSuite deletes the session before stopping the server with SIGTERM.
 */
#include "tests/catalogue_support.h"

#include <cstdlib>

#include <signal.h>

#include <cstdint>

namespace catalogue_testing {

const json kApplied = json::parse(R"({"errorCount":0,"rejected":[]})");

std::vector<std::string> FieldLines(const json& fields) {
  std::vector<std::string> lines;
  for (const json& f : fields) {
    std::string line = f["name"].get<std::string>() + " " + f["kind"].get<std::string>();
    // An absent precision or scale is dumped as null, so a field with only scale 2 gets
    // "(null,2)".
    if (f.contains("size")) line += "(" + std::to_string(f["size"].get<int>()) + ")";
    if (f.contains("precision") || f.contains("scale"))
      line +=
          "(" + f.value("precision", json()).dump() + "," + f.value("scale", json()).dump() + ")";
    std::string flags;
    for (const json& flag : f["flags"]) {
      // Letters follow the flag order, so pfInUpdate then pfInKey gives "UK". Any other flag keeps
      // its JSON text in brackets, and no flags at all give "-".
      if (flag == "pfInUpdate")
        flags += 'U';
      else if (flag == "pfInWhere")
        flags += 'W';
      else if (flag == "pfInKey")
        flags += 'K';
      else
        flags += "[" + flag.dump() + "]";
    }
    line += " " + (flags.empty() ? std::string("-") : flags);
    // A default that is not null must be a string.
    if (!f["default"].is_null()) line += " =" + f["default"].get<std::string>();
    lines.push_back(line);
  }
  return lines;
}

Table Table::From(const json& packet, const std::string& key) {
  return {packet["fields"], packet["rows"], key};
}

// When no field has the name, this reports a test failure and returns column 0, so the caller
// still reads the first column.
std::size_t Table::Col(const std::string& name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i]["name"] == name) return i;
  ADD_FAILURE() << "no field " << name;
  return 0;
}

std::vector<json> Table::Where(const std::string& field, const json& value) const {
  std::vector<json> found;
  std::size_t c = Col(field);
  // Every row is a positional array, indexed by the column Col found.
  for (const json& row : rows)
    if (row[c] == value) found.push_back(row);
  return found;
}

json Table::First(const std::string& field, const json& value) const {
  std::vector<json> found = Where(field, value);
  return found.empty() ? json() : found.front();
}

json Table::Row(const json& value) const {
  std::string by = key;
  if (by.empty() && !fields.empty()) by = fields[0]["name"].get<std::string>();
  std::vector<json> found = Where(by, value);
  EXPECT_EQ(found.size(), 1u) << by << " = " << value.dump();
  return found.empty() ? json() : found[0];
}

json Table::Delta(const std::vector<json>& changes) const {
  return {{"fields", fields}, {"changes", changes}};
}

json Insert(const json& values) { return {{"type", "insert"}, {"values", values}}; }
json Modify(const json& old_row, const json& changed) {
  return {{"type", "modify"}, {"old", old_row}, {"changed", changed}};
}
json Delete(const json& old_row) { return {{"type", "delete"}, {"old", old_row}}; }

testing_support::ServerProcess* CatalogueTest::server_ = nullptr;
brevant::Client* CatalogueTest::admin_ = nullptr;

// Only the exact value "server" picks the loopback server. An unset or different value keeps the
// databases in the data folder.
bool CatalogueTest::ThroughServer() {
  const char* at = std::getenv("VELKARO_CATALOGUE_AT");
  return at && std::string(at) == "server";
}

std::string CatalogueTest::TermFolder() {
  return ThroughServer() ? std::string(std::getenv("VELKARO_FB_DATA")) : server_->folder() + "/data";
}

void CatalogueTest::SetUpTestSuite() {
  if (ThroughServer() && !testing_support::HaveLoopbackServer())
    GTEST_SKIP() << "VELKARO_FB_SERVER not set: start scripts/firebird-server.sh";
  server_ = testing_support::StartWithTermDatabase(
                "--demo --orders 300", ThroughServer()
                                           ? testing_support::TermDatabaseAt::kLoopbackServer
                                           : testing_support::TermDatabaseAt::kDataFolder)
                .release();
  ASSERT_NE(server_, nullptr);
  // Passing kTerm as the second term opens DBCon2 on the same demo term, which the dspComQuery2
  // statements of Write use.
  admin_ = Session(kTerm).release();
}

void CatalogueTest::TearDownTestSuite() {
  // In a suite that was skipped at start, admin_ is still null, so only the pointer is cleared
  // before the early return.
  delete admin_;
  admin_ = nullptr;
  if (!server_) return;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
  delete server_;
  server_ = nullptr;
}

void CatalogueTest::SetUp() {
  if (!server_) GTEST_SKIP() << "no server";
}

std::unique_ptr<brevant::Client> CatalogueTest::Session(const char* second) {
  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(server_->ListeningPort());
  o.call_timeout_ms = 20000;
  auto c = std::make_unique<brevant::Client>(o);
  c->Call("TServerMethods1.SetDB", {"DBCon", kTerm});
  if (second) c->Call("TServerMethods1.SetDB", {"DBCon2", second});
  return c;
}

Table CatalogueTest::Read(brevant::Client& c, const std::string& provider, const json& params) {
  return Table::From(c.Read(provider, params));
}

void CatalogueTest::Write(const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) admin_->Execute("dspComQuery2", sql);
  // COMMIT is sent after all the statements, so they land in one transaction that later reads can
  // see.
  admin_->Execute("dspComQuery2", std::string("COMMIT"));
}

json CatalogueTest::Query(const std::string& sql) {
  return admin_->Read("dspComQuery", json::object(), sql)["rows"];
}

int CatalogueTest::Count(const std::string& from) {
  // The cast makes the single cell read as an int. For example, Count("FROM T WHERE X = 1") sends
  // "SELECT CAST(COUNT(*) AS INTEGER) FROM T WHERE X = 1".
  return Query("SELECT CAST(COUNT(*) AS INTEGER) " + from)[0][0].get<int>();
}

void CatalogueTest::ExpectWritablePacket(brevant::Client& c, const PacketCase& k) {
  SCOPED_TRACE(k.provider);
  // Reads with the owner that PacketCase is defined for. The packet's row count must match what
  // count_from selects in the database.
  json packet = c.Read(k.provider, {{"OwnerName", "张伟"}});
  EXPECT_EQ(FieldLines(packet["fields"]), k.fields);
  EXPECT_FALSE(packet["readOnly"].get<bool>());
  EXPECT_EQ(packet["rows"].size(), static_cast<std::size_t>(Count(k.count_from)));
}

}  // namespace catalogue_testing
