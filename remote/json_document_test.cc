/*
 * Parses JSON through the helper below and checks each result against nlohmann's own parser, both
 * through WriteView with a JsonWriter and through ToTree. It covers reading values by type, member
 * and index, and text that must throw JsonSyntaxError, including the depth limit. It checks that
 * values a view cannot hold set value_error() while top_level_id() still comes back. It checks
 * memory_bytes() against the text size for the densest shapes, and the writer's escaping, UTF-8
 * repair and message quoting on their own.
 */
#include "remote/json_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote/json_writer.h"

namespace remote {
namespace {

using nlohmann::json;

// Parse takes its text by value and changes it in place, so each test's string is copied here and
// stays as written for the checks that follow.
std::unique_ptr<JsonDocument> Parse(const std::string& text) { return JsonDocument::Parse(text); }

// Whatever goes in comes out the same through the index and the writer.
TEST(JsonDocument, ReadsEveryKindOfValueInPlace) {
  // The texts include every escape, a surrogate pair, an embedded NUL, empty containers and keys,
  // surrounding whitespace, and scalars as the root.
  const char* texts[] = {
      R"({"a":false,"b":true,"n":null,"i":-12,"u":18446744073709551615,"d":2.5e-3})",
      R"([[],{},[[[]]],"",[""],{"":0}])",
      R"(["esc\"aped\\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 中文", "nul\u0000inside"])",
      R"(  {"deep":{"x":[1,{"y":[2,3,{"z":"w"}]}],"after":4}}  )",
      R"(0)",
      R"("just a string")",
  };
  for (const char* text : texts) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc->complete()) << text;
    EXPECT_TRUE(doc->value_error().empty()) << text;
    std::string out;
    JsonWriter w(out);
    WriteView(w, doc->root());
    // Comparing parsed trees rather than text lets the writer choose its own spacing and escapes.
    EXPECT_EQ(json::parse(out), json::parse(text)) << text;
    EXPECT_EQ(doc->root().ToTree(), json::parse(text)) << text;
  }
}

TEST(JsonDocument, ViewsAnswerByTypeMemberAndIndex) {
  auto doc = Parse(R"({"id":7,"s":"x\u0000y","list":[1,[2,3],{"k":"v"},"t"],"f":1.5,"big":1e300})");
  JsonView root = doc->root();
  EXPECT_EQ(root.size(), 5u);
  EXPECT_EQ(root.Find("id").AsInt64(), 7);
  EXPECT_EQ(root.Find("s").AsString(), std::string_view("x\0y", 3));
  EXPECT_FALSE(root.Find("missing"));
  // Find on a number, which is not an object, gives an invalid view.
  EXPECT_FALSE(root.Find("id").Find("id"));
  JsonView list = root.Find("list");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].size(), 2u);
  EXPECT_EQ(list[2].Find("k").AsString(), "v");
  EXPECT_EQ(list[3].AsString(), "t");
  std::vector<JsonView> elements = list.Elements();
  EXPECT_EQ(elements[3].AsString(), "t");
  EXPECT_FALSE(root.Find("f").is_integer());
  EXPECT_FALSE(root.Find("f").AsInt64());
  EXPECT_DOUBLE_EQ(root.Find("f").AsDouble(), 1.5);
  EXPECT_DOUBLE_EQ(root.Find("big").AsDouble(), 1e300);
  EXPECT_EQ(root.Find("id").type_name(), "number");
  // A missing member reads as null with nothing inside, all the way down.
  JsonView missing = root.Find("missing").Find("deeper");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(missing.is_null());
  EXPECT_EQ(missing.size(), 0u);
  int seen = 0;
  // Iterating an invalid view yields nothing, so seen is 0 + 4 = 4, all from the list.
  for (JsonView v : root.Find("missing")) seen += v.valid();
  for (JsonView v : root.Find("list")) seen += v.valid();
  EXPECT_EQ(seen, 4);
}

TEST(JsonDocument, RefusesTextThatIsNotJson) {
  // Among these are a trailing value after a NUL, a raw newline inside a string, a leading zero,
  // and a fraction or sign with no digits.
  const std::string bad[] = {
      "",
      "{",
      "{\"a\":}",
      "[1,]",
      "{\"a\":1}x",
      "nul",
      "\"unterminated",
      "\"bad escape \\x\"",
      std::string("{\"a\":1}\0{", 9),
      std::string("\"raw\ncontrol\""),
      "\"\xC3\x28\"",      // invalid UTF-8
      "\"\xED\xA0\x80\"",  // an encoded surrogate is not UTF-8 either
      "01",
      "1.",
      "-",
  };
  for (const auto& text : bad) EXPECT_THROW(Parse(text), JsonSyntaxError) << text;
}

TEST(JsonDocument, RefusesDeepNestingAtTheLimitNotBefore) {
  // nested(2) is "[[]]", so depth counts the open brackets.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(JsonDocument::Parse(nested(kMaxJsonDepth))->complete());
  try {
    JsonDocument::Parse(nested(kMaxJsonDepth + 1));
    ADD_FAILURE() << "accepted";
  } catch (const JsonSyntaxError& e) {
    EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos);
  }
  // Ten million brackets are refused as soon as the limit is passed.
  EXPECT_THROW(JsonDocument::Parse(std::string(10'000'000, '[')), JsonSyntaxError);
  // Brackets inside strings are text.
  EXPECT_TRUE(JsonDocument::Parse("[\"" + std::string(1000, '[') + "\"]")->complete());
}

// Numbers beyond a double and lone surrogates are valid JSON that no value
// kind holds: the document says so and still knows the request's id.
TEST(JsonDocument, ValueErrorsKeepTheTopLevelId) {
  // complete is whether a root survives, and id is the expected top_level_id() text. Only the root
  // object's own "id" counts, never one nested in params, never one that is out of range itself,
  // and never one under an array root.
  struct Case {
    std::string text;
    bool complete;
    const char* id;
  } cases[] = {
      {R"({"id":5,"params":[1e400]})", false, "5"},
      {R"({"params":[1e400],"id":6})", false, "6"},
      {R"({"params":{"x":[-1e999,{"id":99}]},"id" : 7 })", false, "7"},
      {R"({"id":8,"params":["\ud800"]})", false, "8"},
      {R"({"params":["a\ud800b \"}"],"id":9})", false, "9"},
      {R"({"params":["\ud800\u0041"],"id":10})", false, "10"},
      {R"({"id":11,"params":["\udc00"]})", true, "11"},
      {R"({"params":["\udfff"],"id":12})", true, "12"},
      {R"({"params":[1e400]})", false, ""},
      {R"({"id":13,"params":[-2e308, 1.8e308]})", true, "13"},
      {R"({"id":14,"params":[1)" + std::string(400, '0') + "]}", false, "14"},
      {R"({"id":1e400})", false, ""},
      {R"([1e400,{"id":3}])", false, ""},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    EXPECT_EQ(doc->complete(), c.complete) << c.text;
    EXPECT_FALSE(doc->value_error().empty()) << c.text;
    EXPECT_EQ(doc->top_level_id(), c.id) << c.text;
  }
  // The value error quotes the number as written.
  EXPECT_NE(Parse(R"({"id":1,"x":1e400})")->value_error().find("1e400"), std::string::npos);
  // A surrogate pair is one character, and underflow reads as zero.
  auto fine = Parse(R"({"id":1,"s":"\ud83d\ude00","tiny":1e-400})");
  EXPECT_TRUE(fine->value_error().empty());
  EXPECT_EQ(fine->root().Find("s").AsString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(fine->root().Find("tiny").AsDouble(), 0.0);
}

// No value takes more index than twice its text, so a parsed message costs at
// most three times its text, whatever its shape.
TEST(JsonDocument, IndexStaysWithinTheTextSize) {
  // repeat("0", 3) gives "[0,0,0]".
  auto repeat = [](const std::string& element, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + element;
    return text + "]";
  };
  // Each shape packs index words densely into its text. Zeros are densest: two bytes of text for
  // each four-byte word.
  for (const std::string& text : {repeat("0", 200000), repeat("[]", 200000), repeat("\"\"", 200000),
                                  repeat("{\"\":0}", 100000), repeat("null", 100000)}) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc->complete());
    // For 200000 zeros the text is 400001 bytes and the index holds 200001 words. 400001 + 800004
    // = 1200005, which is 2 over three times the text; the 8 covers this.
    EXPECT_LE(doc->memory_bytes(), 3 * text.size() + 8) << text.substr(0, 20);
  }
}

TEST(JsonWriter, EscapesAndRepairsText) {
  // A bad byte becomes one U+FFFD, so an encoded surrogate becomes three. The quote after twenty
  // plain bytes sits past the first eight-byte block.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {std::string("\x01\x1f\n\t", 4), "\"\\u0001\\u001f\\n\\t\""},
      {"中文é", "\"中文é\""},
      {"bad\xC3(", "\"bad\xEF\xBF\xBD(\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string(20, 'a') + "\"" + std::string(20, 'b'),
       "\"" + std::string(20, 'a') + "\\\"" + std::string(20, 'b') + "\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_NO_THROW(json::parse(out)) << out;
  }
  std::string out;
  JsonWriter w(out);
  w.StartObject();
  w.Key("a");
  w.StartArray();
  w.Int(-1);
  w.Uint(18446744073709551615ull);
  w.Double(0.1);
  // A non-finite double is written as null.
  w.Double(1.0 / 0.0);
  w.Null();
  w.Bool(true);
  w.EndArray();
  w.Key("b");
  // An nlohmann tree goes out through the same writer calls.
  w.Json(json{{"x", {1, "y"}}});
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,0.1,null,null,true],"b":{"x":[1,"y"]}})");
  // The limit counts characters, not bytes: two three-byte characters are kept, and "..." goes
  // inside the closing quote.
  EXPECT_EQ(QuoteForMessage(std::string(100, 'z'), 5), "\"zzzzz...\"");
  EXPECT_EQ(QuoteForMessage("中文中文", 2), "\"中文...\"");
  EXPECT_EQ(QuoteForMessage("a\nb"), "\"a\\nb\"");
}

}  // namespace
}  // namespace remote
