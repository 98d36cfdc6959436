/*
 * Exercises RequestDispatcher against a TestModule whose methods and single provider "dspThings"
 * are steered through fields such as rows, text_bytes and fail_after. Most tests use the
 * string-returning Handle, which gives back the one answer, and then parse and compare it. The
 * streaming tests pass a Collected outbox instead and rebuild the packet from the messages it
 * recorded. Some texts must be refused with ProtocolError, which ends the connection; others must
 * come back as an error answer carrying the request's id. The last test checks AnswerHello by
 * itself, with no dispatcher involved.
 */
#include "remote/request_dispatcher.h"

#include <gtest/gtest.h>

#include "remote/frame_codec.h"
#include "remote/test_module.h"

namespace remote {
namespace {

using nlohmann::json;
using testing::TestClass;
using testing::TestModule;

// Each test gets a fresh module, hub and dispatcher, and the outlet factory returns an empty
// pointer.
class DispatcherTest : public ::testing::Test {
 protected:
  // Serializes the request, answers it through the single-answer Handle and parses the reply, so
  // comparisons are between JSON values rather than texts.
  json Call(const json& request) { return json::parse(dispatcher_.Handle(request.dump())); }

  TestModule module_;
  CallbackHub hub_;
  RequestDispatcher dispatcher_{TestClass(), module_, hub_,
                                [] { return std::shared_ptr<CallbackOutlet>(); }};
};

// Class and method names match whatever their case. Remember and Recall show that module state set
// by one request is seen by later requests of the same session.
TEST_F(DispatcherTest, CallsMethodsByClassAndNameWithoutRegardToCase) {
  json r = Call({{"id", 1}, {"method", "ttestmethods.ECHO"}, {"params", {"abc"}}});
  EXPECT_EQ(r, json({{"id", 1}, {"result", "abc"}}));
  r = Call({{"id", 2}, {"method", "TTestMethods.Remember"}, {"params", {"x"}}});
  EXPECT_TRUE(r["result"].is_null());
  // Recall takes no params and returns "x", the value stored by request 2.
  EXPECT_EQ(Call({{"id", 3}, {"method", "TTestMethods.Recall"}})["result"], "x");
}

TEST_F(DispatcherTest, AnExceptionBecomesAnErrorAndTheSessionGoesOn) {
  json r = Call({{"id", 7}, {"method", "TTestMethods.Fail"}, {"params", {"disk on fire"}}});
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["error"]["message"], "disk on fire");
  EXPECT_FALSE(r.contains("result"));
  // After the failing call, the same dispatcher still answers. An empty string is a valid argument
  // and comes back as "".
  EXPECT_EQ(Call({{"id", 8}, {"method", "TTestMethods.Echo"}, {"params", {""}}})["result"], "");
}

TEST_F(DispatcherTest, ByReferenceArgumentsComeBackWithTheirNewValue) {
  json r = Call({{"id", 1}, {"method", "TTestMethods.Wrap"}, {"params", {json{{"a", 1}}, true}}});
  // The answer lists by-reference arguments under byRef.V in parameter order. Here Wrap's two
  // arguments come back as the object and true that were passed.
  EXPECT_EQ(r["byRef"]["V"], json::parse(R"([{"a":1},true])"));
}

// Each entry is well-formed JSON with an integer id, so none may close the connection. The cases
// are: unknown method, wrong class, no class part, too many params, wrong param type, unknown
// provider or op, rows of 0 or of the largest uint64, a malformed delta, and neither method nor
// provider.
TEST_F(DispatcherTest, BadCallsAreErrorsNotDisconnects) {
  const json bad[] = {
      {{"id", 1}, {"method", "TTestMethods.Nope"}},
      {{"id", 1}, {"method", "Other.Echo"}, {"params", {"a"}}},
      {{"id", 1}, {"method", "Echo"}, {"params", {"a"}}},
      {{"id", 1}, {"method", "TTestMethods.Echo"}, {"params", {"a", "b"}}},
      {{"id", 1}, {"method", "TTestMethods.Echo"}, {"params", {5}}},
      {{"id", 1}, {"method", "TTestMethods.Wrap"}, {"params", {1, "yes"}}},
      {{"id", 1}, {"provider", "dspNope"}, {"op", "read"}},
      {{"id", 1}, {"provider", "dspThings"}, {"op", "frobnicate"}},
      {{"id", 1}, {"provider", "dspThings"}, {"op", "read"}, {"rows", 0}},
      {{"id", 1}, {"provider", "dspThings"}, {"op", "read"}, {"rows", 18446744073709551615ULL}},
      {{"id", 1}, {"provider", "dspThings"}, {"op", "apply"}, {"delta", {{"fields", 1}}}},
      {{"id", 1}},
  };
  for (const auto& request : bad) {
    json r = Call(request);
    EXPECT_TRUE(r.contains("error")) << request.dump();
    EXPECT_FALSE(r["error"]["message"].get<std::string>().empty()) << request.dump();
  }
}

// Not JSON, a top-level array, a missing id and a string id "7": the dispatcher cannot answer any
// of these, so each one throws.
TEST_F(DispatcherTest, BrokenMessagesEndTheConnection) {
  for (const char* text : {"{not json", "[1,2]", "{\"method\":\"TTestMethods.Echo\"}",
                           "{\"id\":\"7\",\"method\":\"TTestMethods.Echo\"}"})
    EXPECT_THROW(dispatcher_.Handle(text), ProtocolError) << text;
}

// Copying and printing a JSON value recurse once per level: a small message
// nested a hundred thousand deep must end its connection, not the process.
TEST_F(DispatcherTest, DeepNestingEndsTheConnectionAndModestNestingWorks) {
  // nested(3) gives "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The third text puts 600 levels in a field that nothing reads, so depth is checked over the
  // whole message and not only where values are used. Together with the 200-level case below, this
  // places the limit between those two depths.
  for (const std::string& text :
       {R"({"id":1,"method":"TTestMethods.Wrap","params":[)" + nested(100000) + ",true]}",
        R"({"id":1,"provider":"dspThings","op":"read","params":{"a":)" + nested(100000) + "}}",
        R"({"id":1,"method":"TTestMethods.Echo","params":["a"],"x":)" + nested(600) + "}"}) {
    try {
      dispatcher_.Handle(text);
      // Reached only when Handle returned normally, that is, when the text was accepted.
      ADD_FAILURE() << "accepted " << text.size() << " bytes";
    } catch (const ProtocolError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos) << e.what();
    }
  }
  // Brackets inside strings are text, not nesting.
  json r = json::parse(dispatcher_.Handle(R"({"id":2,"method":"TTestMethods.Wrap","params":[)" +
                                          nested(200) + R"(,true],"s":")" + std::string(1000, '[') +
                                          R"(\"x"})"));
  EXPECT_EQ(r["byRef"]["V"][0], json::parse(nested(200)));
}

// The provider name matches whatever its case, and rows 2 caps the answer at two rows. "more" true
// means the provider had further rows.
TEST_F(DispatcherTest, ProviderRequestsReachTheProviderByName) {
  json r = Call({{"id", 1},
                 {"provider", "DSPTHINGS"},
                 {"op", "read"},
                 {"params", {{"OwnerName", "0001"}}},
                 {"commandText", "select 1 from rdb$database"},
                 {"rows", 2}});
  EXPECT_EQ(r["result"]["rows"].size(), 2u);
  EXPECT_TRUE(r["result"]["more"].get<bool>());
  EXPECT_EQ(module_.provider.last_read.params["OwnerName"], "0001");
  EXPECT_EQ(module_.provider.last_read.command_text, "select 1 from rdb$database");

  // The delta has one integer field, an insert and a delete. With maxErrors 0 the provider rejects
  // the delete, so errorCount is 1 and the rejection names change index 1 with its old values.
  json delta = {
      {"fields", {{{"name", "N"}, {"kind", "integer"}}}},
      {"changes", {{{"type", "insert"}, {"values", {1}}}, {{"type", "delete"}, {"old", {2}}}}}};
  r = Call(
      {{"id", 2}, {"provider", "dspThings"}, {"op", "apply"}, {"delta", delta}, {"maxErrors", 0}});
  EXPECT_EQ(module_.provider.last_max_errors, 0);
  EXPECT_EQ(r["result"]["errorCount"], 1);
  EXPECT_EQ(r["result"]["rejected"][0]["change"], 1);
  EXPECT_EQ(r["result"]["rejected"][0]["old"], json({2}));

  r = Call({{"id", 3}, {"provider", "dspThings"}, {"op", "execute"}, {"commandText", "boom"}});
  EXPECT_EQ(r["error"]["message"], "statement failed");
  // The built-in list gives the provider's name in its registered case, "dspThings", not the
  // "DSPTHINGS" used in the first request.
  r = Call({{"id", 4}, {"method", "Session.ListProviders"}});
  EXPECT_EQ(r["result"], json({"dspThings"}));
}

// Valid JSON that no value kind holds is an error for that request alone,
// when its id can be read; otherwise the stream cannot be trusted.
TEST_F(DispatcherTest, UnrepresentableValuesAreErrorsOfTheirRequest) {
  // Cases: 1e400 and -2e308 overflow a double, and a lone high or low surrogate is not valid text.
  // The second text puts id after the bad value, so the id must still be read and echoed.
  for (const char* text :
       {R"({"id":4,"method":"TTestMethods.Echo","params":[1e400]})",
        R"({"method":"TTestMethods.Echo","params":["\ud800"],"id":4})",
        R"({"id":4,"method":"TTestMethods.Echo","params":["\udc00"]})",
        R"({"id":4,"provider":"dspThings","op":"read","params":{"x":-2e308}})"}) {
    json r = json::parse(dispatcher_.Handle(text));
    EXPECT_EQ(r["id"], 4) << text;
    EXPECT_EQ(r["error"]["class"], "EFormatError") << text;
  }
  // When the id itself cannot be represented, or the message is not an object, no answer can be
  // addressed and the connection ends.
  EXPECT_THROW(dispatcher_.Handle(R"({"id":1e400,"method":"TTestMethods.Echo"})"), ProtocolError);
  EXPECT_THROW(dispatcher_.Handle(R"(["\ud800"])"), ProtocolError);
  // Ids are echoed as written, across the whole signed and unsigned range.
  for (const char* id : {"0", "-9223372036854775808", "18446744073709551615"}) {
    std::string r = dispatcher_.Handle(
        std::string(R"({"method":"TTestMethods.Echo","params":["a"],"id":)") + id + "}");
    EXPECT_EQ(r.rfind(std::string("{\"id\":") + id + ",", 0), 0u) << r;
  }
  // 18446744073709551616 is one more than the largest uint64.
  EXPECT_THROW(dispatcher_.Handle(R"({"id":18446744073709551616,"method":"TTestMethods.Echo"})"),
               ProtocolError);
}

// A 10000-character name in any of the four places must give an error text under 200 characters.
TEST_F(DispatcherTest, ErrorTextsQuoteOnlyAShortPrefixOfClientNames) {
  std::string name(10000, 'm');
  for (const json& request : {json{{"id", 1}, {"method", "TTestMethods." + name}},
                              json{{"id", 1}, {"method", name + ".Echo"}},
                              json{{"id", 1}, {"provider", name}, {"op", "read"}},
                              json{{"id", 1}, {"provider", "dspThings"}, {"op", name}}}) {
    json r = Call(request);
    EXPECT_LT(r["error"]["message"].get<std::string>().size(), 200u) << r.dump().substr(0, 200);
  }
}

// Collects the messages of answers as the server would send them.
struct Collected : Outbox {
  std::vector<std::string> messages;
  std::vector<bool> as_piece;
  void Send(std::string m) override {
    messages.push_back(std::move(m));
    as_piece.push_back(false);
  }
  void SendPiece(std::string m) override {
    messages.push_back(std::move(m));
    as_piece.push_back(true);
  }
};

// A streamed read is the same packet cut into messages of about the piece
// size: the first carries the fields, every one some rows, the last "more",
// all but the last "partial".
TEST_F(DispatcherTest, StreamedReadsComeInPiecesThatMakeTheSamePacket) {
  // 1000 rows of 100 text bytes each. The unstreamed answer is the reference that every streamed
  // variant must rebuild.
  module_.provider.rows = 1000;
  module_.provider.text_bytes = 100;
  const std::string request = R"({"id":3,"provider":"dspThings","op":"read"})";
  json whole = json::parse(dispatcher_.Handle(request));
  ASSERT_EQ(whole["result"]["rows"].size(), 1000u);

  // Rows one by one, or in batches handed over to be written later.
  for (const char* params : {"{}", R"({"batch":1})", R"({"batch":64})"})
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{4096}, std::size_t{60000}, std::size_t{1} << 30}) {
      SCOPED_TRACE(params);
      dispatcher_.set_piece_bytes(piece);
      Collected out;
      dispatcher_.Handle(
          std::string(R"({"id":3,"provider":"dspThings","op":"read","stream":true,"params":)") +
              params + "}",
          out);
      json merged;
      for (std::size_t i = 0; i < out.messages.size(); ++i) {
        json m = json::parse(out.messages[i]);
        bool last = i + 1 == out.messages.size();
        EXPECT_EQ(m["id"], 3);
        // Only the last message lacks "partial", and only the last went through Send rather than
        // SendPiece.
        EXPECT_EQ(m.contains("partial"), !last) << piece << " message " << i;
        EXPECT_EQ(out.as_piece[i], !last);
        EXPECT_EQ(m["result"].contains("fields"), i == 0);
        EXPECT_EQ(m["result"].contains("more"), last);
        // A piece may overshoot the piece size by at most 200 bytes. Piece size 1 is exempt
        // because every message exceeds it.
        if (i + 1 < out.messages.size() && piece > 1) {
          EXPECT_LT(out.messages[i].size(), piece + 200) << "a piece is about the piece size";
        }
        // The first message supplies the id, the fields and its rows. Later messages add their
        // rows in order, and the last one adds "more".
        if (i == 0) {
          merged = m;
          merged.erase("partial");
        } else {
          for (auto& row : m["result"]["rows"]) merged["result"]["rows"].push_back(row);
          if (last) merged["result"]["more"] = m["result"]["more"];
        }
      }
      EXPECT_EQ(merged, whole) << piece;
      // Piece size 1 must give 1001 messages, and 1<<30 exactly one, which is the whole answer
      // sent with Send. For the other sizes only the content is checked.
      std::size_t expected = piece == 1 ? 1001 : piece == (std::size_t{1} << 30) ? 1 : 0;
      if (expected) {
        EXPECT_EQ(out.messages.size(), expected) << piece;
      }
    }
  // Without the request's "stream" the session's choice counts.
  dispatcher_.set_piece_bytes(4096);
  Collected plain;
  dispatcher_.Handle(request, plain);
  EXPECT_EQ(plain.messages.size(), 1u);
  dispatcher_.set_stream_reads(true);
  Collected session_wide;
  dispatcher_.Handle(request, session_wide);
  EXPECT_GT(session_wide.messages.size(), 10u);
}

// Failing after 500 rows of about 100 bytes, with 4096-byte pieces, happens after several pieces
// have been sent. The answer therefore ends with an error message instead of "more", and every
// earlier message is partial.
TEST_F(DispatcherTest, AReadFailingAfterSomePiecesEndsWithAnError) {
  module_.provider.rows = 1000;
  module_.provider.text_bytes = 100;
  module_.provider.fail_after = 500;
  dispatcher_.set_piece_bytes(4096);
  for (const char* params : {R"({"fail":1})", R"({"fail":1,"batch":100})"}) {
    SCOPED_TRACE(params);
    Collected out;
    dispatcher_.Handle(
        std::string(R"({"id":9,"provider":"dspThings","op":"read","stream":true,"params":)") +
            params + "}",
        out);
    ASSERT_GT(out.messages.size(), 2u);
    json last = json::parse(out.messages.back());
    EXPECT_EQ(last,
              json({{"id", 9}, {"error", {{"class", "Exception"}, {"message", "fetch failed"}}}}));
    for (std::size_t i = 0; i + 1 < out.messages.size(); ++i)
      EXPECT_TRUE(json::parse(out.messages[i])["partial"].get<bool>());
  }
  // Failing before the first piece went out: one plain error answer.
  module_.provider.fail_after = 3;
  Collected early;
  dispatcher_.Handle(
      R"({"id":10,"provider":"dspThings","op":"read","stream":true,"params":{"fail":1}})", early);
  ASSERT_EQ(early.messages.size(), 1u);
  EXPECT_EQ(json::parse(early.messages[0])["error"]["message"], "fetch failed");
}

// A valid hello names "Brevant" with protocol 1. The reply echoes the session id and server
// version and announces the threshold and the stream choice.
TEST(Handshake, AcceptsOnlyOurHello) {
  HelloOptions options;
  json reply =
      json::parse(AnswerHello(R"({"hello":"Brevant","protocol":1})", 9, "1.0.0.1", 1024, &options));
  EXPECT_EQ(reply, json({{"hello", "Brevant"},
                         {"protocol", 1},
                         {"session", 9},
                         {"server", "1.0.0.1"},
                         {"compressMoreThan", 1024},
                         {"stream", false}}));
  EXPECT_FALSE(options.stream);
  // Asking for stream sets options.stream. A nullopt threshold is announced as null.
  reply = json::parse(AnswerHello(R"({"hello":"Brevant","protocol":1,"stream":true})", 9, "v",
                                  std::nullopt, &options));
  EXPECT_TRUE(options.stream);
  EXPECT_TRUE(reply["compressMoreThan"].is_null());
  // Refused hellos: empty, HTTP, another name, protocol 2, a missing protocol, and 600 levels of
  // nesting in an unused field.
  for (std::string hello :
       {std::string(), std::string("GET / HTTP/1.1"),
        std::string(R"({"hello":"Other","protocol":1})"),
        std::string(R"({"hello":"Brevant","protocol":2})"), std::string(R"({"hello":"Brevant"})"),
        R"({"hello":"Brevant","protocol":1,"x":)" + std::string(600, '[') + std::string(600, ']') +
            "}"})
    EXPECT_THROW(AnswerHello(hello, 1, "x", 1024), ProtocolError) << hello.substr(0, 60);
}

}  // namespace
}  // namespace remote
