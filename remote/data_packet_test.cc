/*
 * Tests converting deltas and data packets between JSON text and their structs. Each case parses
 * client JSON through a Docs holder and runs DeltaFromJson or DataPacketFromJson. It then checks
 * change kinds, old and new values, field flags and defaults. Bad input must throw FormatError
 * with a message that names the problem but quotes only a short prefix of client text. Writing the
 * result with ToJsonText and parsing it again must give back the same text.
 */
#include "remote/data_packet.h"

#include <gtest/gtest.h>

namespace remote {
namespace {

using nlohmann::json;

// Deltas are read in place, so each test keeps its documents alive.
class Docs {
 public:
  // The tree is dumped and parsed again, so the view indexes a fresh copy of the text that docs_
  // owns.
  JsonView operator()(const json& j) {
    docs_.push_back(JsonDocument::Parse(j.dump()));
    return docs_.back()->root();
  }
  JsonView operator()(const std::string& text) {
    docs_.push_back(JsonDocument::Parse(text));
    return docs_.back()->root();
  }

 private:
  // Each document is held through a unique_ptr, so its address stays fixed when the vector grows
  // and earlier views keep pointing at live text.
  std::vector<std::unique_ptr<JsonDocument>> docs_;
};

// Position in this array is the column position in every "old" and "values" array: 0 ORDERCODE, 1
// QTY, 2 MONEY (scale 4), 3 ORDERDATE.
const json kFields = json::parse(R"([
  {"name":"ORDERCODE","kind":"string","size":22,"flags":["pfInUpdate","pfInWhere","pfInKey"]},
  {"name":"QTY","kind":"integer"},
  {"name":"MONEY","kind":"decimal","precision":18,"scale":4,"default":"0"},
  {"name":"ORDERDATE","kind":"date","default":"TODAY"}
])");

// MONEY is changed to null, which must differ from an unchanged column. The key "qty" is lowercase
// and still matches QTY.
TEST(Delta, TellsAChangeToNullFromNoChange) {
  json j{{"fields", kFields},
         {"changes",
          {{{"type", "modify"},
            {"old", {"A1", 5, "12.5000", "2026-09-01"}},
            {"changed", {{"MONEY", nullptr}, {"qty", 7}}}},
           {{"type", "insert"}, {"values", {"A2", 1, "3.25", nullptr}}},
           {{"type", "delete"}, {"old", {"A3", nullptr, nullptr, nullptr}}}}}};
  Docs doc;
  Delta d = DeltaFromJson(doc(j));
  ASSERT_EQ(d.changes.size(), 3u);
  const Change& m = d.changes[0];
  EXPECT_EQ(m.kind, ChangeKind::kModify);
  // Column 2 is MONEY: its new value is null, but the old value "12.5000" is still kept.
  EXPECT_TRUE(m.IsChanged(2));
  EXPECT_TRUE(m.NewValue(2).is_null());
  EXPECT_EQ(m.OldValue(2).AsString(), "12.5000");
  EXPECT_TRUE(m.IsChanged(1));
  EXPECT_EQ(m.NewValue(1).AsInt64(), 7);
  // ORDERDATE is not in "changed", so NewValue falls back to the old value.
  EXPECT_FALSE(m.IsChanged(3));
  EXPECT_EQ(m.NewValue(3).AsString(), "2026-09-01");
  EXPECT_EQ(d.changes[1].kind, ChangeKind::kInsert);
  EXPECT_EQ(d.changes[2].kind, ChangeKind::kDelete);
  EXPECT_EQ(d.fields[0].flags, pfInUpdate | pfInWhere | pfInKey);
  // QTY lists no flags in kFields, so it gets the default set.
  EXPECT_EQ(d.fields[1].flags, kDefaultProviderFlags);
  // Back to JSON and again: the same delta.
  std::string text = ToJsonText(d);
  Delta again = DeltaFromJson(doc(text));
  EXPECT_EQ(ToJsonText(again), text);
  // The changed key comes back out spelled as the field is declared ("QTY"), not as the client
  // wrote it ("qty").
  EXPECT_EQ(json::parse(text)["changes"][0]["changed"], json({{"MONEY", nullptr}, {"QTY", 7}}));
}

// Each case expects a substring of the error text. For example, "1.00001" has five decimals
// against MONEY's scale of 4. A 23-character code is one past ORDERCODE's size of 22. The value
// 3000000000 is refused as out of range for QTY.
TEST(Delta, RejectsMalformedInputWithAClearMessage) {
  struct Case {
    json changes;
    const char* expect;
  } cases[] = {
      {{{{"type", "upsert"}, {"values", json::array()}}}, "change type"},
      {{{{"type", "insert"}, {"values", {"A", 1, "1.0"}}}}, "array of 4 values"},
      {{{{"type", "insert"}, {"values", {"A", "1", "1.0", nullptr}}}}, "QTY"},
      {{{{"type", "insert"}, {"values", {"A", 1, "1.00001", nullptr}}}}, "at most 4 decimals"},
      {{{{"type", "insert"}, {"values", {"A", 1, "1e5", nullptr}}}}, "MONEY"},
      {{{{"type", "insert"}, {"values", {"A", 1, "1", "2026-9-1"}}}}, "YYYY-MM-DD"},
      {{{{"type", "insert"}, {"values", {std::string(23, 'x'), 1, "1", nullptr}}}},
       "longer than 22"},
      {{{{"type", "insert"}, {"values", {"A", 3000000000LL, "1", nullptr}}}}, "out of range"},
      {{{{"type", "modify"}, {"old", {"A", 1, "1", nullptr}}, {"changed", {{"NOPE", 1}}}}},
       "unknown field"},
      {{{{"type", "modify"}, {"old", {"A", 1, "1", nullptr}}}}, "lacks \"changed\""},
      {{{{"type", "delete"}}}, "lacks \"old\""},
  };
  for (const auto& c : cases) {
    try {
      // A fresh Docs per case frees each case's document when the iteration ends.
      Docs doc;
      DeltaFromJson(doc(json{{"fields", kFields}, {"changes", c.changes}}));
      // This is reached only when DeltaFromJson did not throw.
      ADD_FAILURE() << "accepted " << c.changes.dump();
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos)
          << e.what() << " / expected " << c.expect;
    }
  }
}

// The four cases are a missing name, an unknown kind, an unknown flag, and two names that differ
// only in case ("A" and "a").
TEST(Delta, RejectsBadFieldDescriptions) {
  const json bad[] = {
      json::array({{{"kind", "string"}}}),
      json::array({{{"name", "A"}, {"kind", "varchar"}}}),
      json::array({{{"name", "A"}, {"kind", "string"}, {"flags", {"pfInSomething"}}}}),
      json::array({{{"name", "A"}, {"kind", "string"}}, {{"name", "a"}, {"kind", "integer"}}}),
  };
  Docs doc;
  for (const auto& fields : bad)
    EXPECT_THROW(DeltaFromJson(doc(json{{"fields", fields}, {"changes", json::array()}})),
                 FormatError)
        << fields.dump();
}

// Error texts quote a client's names and values only in part.
TEST(Delta, QuotesOnlyAShortPrefixOfClientText) {
  // A 5000-byte name, value or kind must not end up whole in the error: each message stays under
  // 200 bytes and shows "..." where it was cut.
  Docs doc;
  std::string long_name(5000, 'N');
  std::string long_value(5000, 'v');
  for (const json& delta :
       {json{{"fields", kFields},
             {"changes",
              {{{"type", "modify"},
                {"old", {"A", 1, "1", nullptr}},
                {"changed", {{long_name, 1}}}}}}},
        json{{"fields", kFields},
             {"changes", {{{"type", "insert"}, {"values", {"A", 1, long_value, nullptr}}}}}},
        json{{"fields", {{{"name", "A"}, {"kind", long_value}}}}, {"changes", json::array()}}}) {
    try {
      DeltaFromJson(doc(delta));
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_LT(std::string(e.what()).size(), 200u) << e.what();
      EXPECT_NE(std::string(e.what()).find("..."), std::string::npos) << e.what();
    }
  }
}

TEST(DataPacket, CarriesFlagsDefaultsAndMarks) {
  Docs doc;
  JsonView fields = doc(kFields);
  DataPacket p;
  // kFields entries 0 and 2 are used, so the packet's two columns are ORDERCODE and MONEY,
  // matching the two-value rows.
  p.fields.push_back(FieldDescFromJson(fields[0]));
  p.fields.push_back(FieldDescFromJson(fields[2]));
  // The second row is all nulls and must pass through unchanged.
  p.rows = json::array({json::array({"A1", "0.5000"}), json::array({nullptr, nullptr})});
  p.read_only = true;
  p.more = true;
  std::string text = ToJsonText(p);
  json j = json::parse(text);
  EXPECT_EQ(j["fields"][0]["flags"], json({"pfInUpdate", "pfInWhere", "pfInKey"}));
  EXPECT_EQ(j["fields"][1]["default"], "0");
  EXPECT_EQ(j["fields"][1]["scale"], 4);
  EXPECT_TRUE(j["readOnly"].get<bool>());
  EXPECT_TRUE(j["more"].get<bool>());
  EXPECT_EQ(j["rows"], p.rows);
  // Parsing the written text and writing it again must reproduce it byte for byte.
  EXPECT_EQ(ToJsonText(DataPacketFromJson(doc(text))), text);
}

}  // namespace
}  // namespace remote
