// Streaming JSON writer: appends text straight to a caller's buffer, with no
// document tree in between. Responses, data packet rows and pushes are all
// written this way; the text it produces is always valid UTF-8 JSON.
//
// The writer tracks only whether a separator is due, so it trusts the caller
// to pair Start/End calls and to put a Key before every object member.
// Not thread-safe; one writer per buffer.
#ifndef VELKARO_REMOTE_JSON_WRITER_H_
#define VELKARO_REMOTE_JSON_WRITER_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace remote {

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // Shortest text that reads back as the same double; NaN and infinities,
  // which JSON cannot hold, are written as null.
  void Double(double value);
  // Escapes quotes, backslashes and control characters; bytes that are not
  // valid UTF-8 become U+FFFD, so text from a database never breaks a message.
  void String(std::string_view text);
  void Key(std::string_view name);
  void StartObject();
  void EndObject();
  void StartArray();
  void EndArray();
  // A value that is already JSON text, inserted as it is.
  // REQUIRES: `json` is one complete, valid JSON value.
  void Raw(std::string_view json);
  // A small document held as a tree (method results, parameters).
  void Json(const nlohmann::json& value);

  // Starts a new document (the caller has emptied or replaced the buffer).
  void Restart() { need_comma_ = false; }

  std::string& out() { return out_; }

 private:
  void Separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

// Appends `text` as a JSON string literal (quotes included) to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// A client's name or value for an error text: quoted, escaped, and cut to
// `max_chars` characters with "..." when longer.
std::string QuoteForMessage(std::string_view text, std::size_t max_chars = 64);

}  // namespace remote

#endif  // VELKARO_REMOTE_JSON_WRITER_H_
