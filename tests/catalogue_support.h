// What the end-to-end tests of the provider catalogue share: a fixture that
// runs one brevant with demo data per suite, sessions on it, free queries
// against its term database, read packets with their rows found by field
// name, the changes a delta carries, and a packet's fields in short.
#ifndef VELKARO_TESTS_CATALOGUE_SUPPORT_H_
#define VELKARO_TESTS_CATALOGUE_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/brevant_client.h"
#include "tests/server_process.h"

namespace catalogue_testing {

using json = nlohmann::json;

inline constexpr const char* kTerm = testing_support::kTestTerm;
inline constexpr const char* kNotFound = "Record not found or changed by another user";
// Apply's answer when every change was applied.
extern const json kApplied;

// A packet's fields, one line each: name, kind with its size ("string(22)")
// or precision and scale ("decimal(18,4)"), flags as letters (U pfInUpdate,
// W pfInWhere, K pfInKey, - none) and "=" with the default expression if any.
std::vector<std::string> FieldLines(const json& fields);

// A read packet with its rows found by field name.
struct Table {
  json fields;
  json rows;
  std::string key;  // the field Row finds a row by; the first field when empty

  static Table From(const json& packet, const std::string& key = "");
  std::size_t Col(const std::string& name) const;
  // The rows whose `field` equals `value`.
  std::vector<json> Where(const std::string& field, const json& value) const;
  // The first of those rows, or null.
  json First(const std::string& field, const json& value) const;
  // The row whose key field equals `value`; a failure unless there is exactly one.
  json Row(const json& value) const;
  json Delta(const std::vector<json>& changes) const;
};

// A writable provider as 张伟 (provinces 11 and 12) reads it: its fields
// as FieldLines gives them, and as many rows as `count_from` selects.
struct PacketCase {
  const char* provider;
  std::vector<std::string> fields;
  const char* count_from;  // "FROM ... WHERE ..."
};

json Insert(const json& values);
json Modify(const json& old_row, const json& changed);
json Delete(const json& old_row);

// One brevant with demo data ("--demo --orders 300") for the whole suite,
// and an admin session on it whose DBCon reads and whose DBCon2 writes and
// commits, as another session would. Suites derive from it; one that needs
// more fixture calls CatalogueTest::SetUpTestSuite first and goes on only
// when server_ is set.
// The term databases lie in brevant's data folder (embedded), or, with
// VELKARO_CATALOGUE_AT=server, on the loopback Firebird server.
class CatalogueTest : public ::testing::Test {
 protected:
  static bool ThroughServer();
  // Where brevant-termdb makes further term databases for the running server.
  static std::string TermFolder();
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // A session with DBCon on the demo term, and DBCon2 on `second` when given.
  static std::unique_ptr<brevant::Client> Session(const char* second = nullptr);
  static Table Read(brevant::Client& c, const std::string& provider,
                    const json& params = json::object());
  // Committed changes, in one transaction.
  static void Write(const std::vector<std::string>& statements);
  // What the database holds now (read committed).
  static json Query(const std::string& sql);
  // The number of rows `from` ("FROM ... WHERE ...") selects.
  static int Count(const std::string& from);
  static void ExpectWritablePacket(brevant::Client& c, const PacketCase& k);

  static testing_support::ServerProcess* server_;
  static brevant::Client* admin_;
};

}  // namespace catalogue_testing

#endif  // VELKARO_TESTS_CATALOGUE_SUPPORT_H_
