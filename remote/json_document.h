// A parsed JSON message, compact enough that memory stays within a small
// factor of the text whatever the client sends.
//
// The text is parsed in place: strings are unescaped inside the message
// buffer, and the document keeps a flat index of 32-bit words beside it
// (one word per number, null, boolean, container or empty string, two per
// other string or key), so values are views into the buffer, never copies.
// Containers know where they end, so a reader skips over a whole subtree in
// one step. No value takes more index than twice its text, so a parsed
// message costs at most three times its text, whatever its shape.
//
// What is refused while parsing (JsonSyntaxError): text that is not UTF-8
// JSON, and nesting deeper than the limit (the limit is applied as the text
// is read, so a deep message costs nothing before it is refused).
//
// What JSON allows but the value kinds cannot hold does not throw: a number
// beyond the range of a double (1e400) and a lone UTF-16 surrogate ("\ud800")
// set value_error(). Most of these stop the parse where they stand; the
// document then has no root (complete() is false), but the top-level "id" member is still found
// when the text holds one (before or after that point), so the request can be
// answered with an error of its own instead of ending the connection.
//
// A document is immutable after Parse and may be read from several threads.
// It lives in one allocation with its index, so it is always held through a
// unique_ptr; views are valid while it lives.
#ifndef VELKARO_REMOTE_JSON_DOCUMENT_H_
#define VELKARO_REMOTE_JSON_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

constexpr int kMaxJsonDepth = 512;
// Offsets into the text take 29 bits of an index word.
constexpr std::size_t kLargestJsonText = (std::size_t{1} << 29) - 4;
// Bytes past the end of a text that parsing reads (aligned 16-byte loads that
// stop at the block holding the final NUL). A text given to Parse whose
// capacity leaves less room is copied once; producers reserve it up front.
constexpr std::size_t kJsonTextSlack = 16;

// Text that is not JSON, or nested too deep.
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonDocument;

class JsonView {
 public:
  enum class Type { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  JsonView() = default;

  Type type() const;
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kFalse || type() == Type::kTrue; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  // A number written without fraction or exponent.
  bool is_integer() const;
  // "null", "boolean", "number", "string", "array", "object".
  std::string_view type_name() const;

  // REQUIRES: is_bool().
  bool AsBool() const { return type() == Type::kTrue; }
  // REQUIRES: is_string(). The unescaped text; it may contain NUL characters.
  std::string_view AsString() const;
  // REQUIRES: is_number(). The number as written.
  std::string_view NumberText() const;
  // The integer when is_integer() and it fits, else nullopt.
  std::optional<std::int64_t> AsInt64() const;
  std::optional<std::uint64_t> AsUint64() const;
  // REQUIRES: is_number(). Always finite: larger numbers are refused at parse.
  double AsDouble() const;

  // Arrays: element count; objects: member count; else 0. Counts by walking
  // the elements (skipping over their contents), so keep the result.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The elements of an array in order (REQUIRES: is_array()).
  std::vector<JsonView> Elements() const;
  // Element i of an array, walking from the first (REQUIRES: i < size()).
  JsonView operator[](std::size_t i) const;
  // Member of an object by exact name; an invalid view (false in a test)
  // when there is none or this is not an object.
  JsonView Find(std::string_view key) const;
  // Calls f(name, value) for each member of an object in text order.
  template <typename F>
  void ForEachMember(F&& f) const;

  // Iteration over an array's elements.
  class Iterator {
   public:
    JsonView operator*() const { return JsonView(doc_, at_); }
    Iterator& operator++();
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    friend class JsonView;
    Iterator(const JsonDocument* doc, std::uint32_t at) : doc_(doc), at_(at) {}
    const JsonDocument* doc_;
    std::uint32_t at_;
  };
  Iterator begin() const;
  Iterator end() const;

  // The value as a tree, for small values (parameters, test checks). Throws
  // std::length_error when the tree would take more than `budget_bytes`.
  nlohmann::json ToTree(std::size_t budget_bytes = std::size_t{64} << 20) const;

  // False for the view of a member that is not there. Such a view reads as
  // null with no elements and no members.
  bool valid() const { return doc_ != nullptr; }
  explicit operator bool() const { return valid(); }

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument* doc, std::uint32_t at) : doc_(doc), at_(at) {}
  std::uint32_t Next() const;

  const JsonDocument* doc_ = nullptr;
  std::uint32_t at_ = 0;
};

class JsonDocument {
 public:
  // Parses `text`, taking it over (it is changed in place). Throws
  // JsonSyntaxError. REQUIRES: text.size() <= kLargestJsonText.
  static std::unique_ptr<JsonDocument> Parse(std::string text, int max_depth = kMaxJsonDepth);
  // The same for a small text held elsewhere: it is copied into the
  // document's own allocation, so a message costs one allocation in all.
  static std::unique_ptr<JsonDocument> ParseCopy(std::string_view text,
                                                 int max_depth = kMaxJsonDepth);

  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // False when a number out of range stopped the parse: there is no root.
  bool complete() const { return complete_; }
  // REQUIRES: complete().
  JsonView root() const { return JsonView(this, 0); }
  // Why a value cannot be held ("number 1e400 is out of range"), or empty.
  const std::string& value_error() const { return value_error_; }
  // The number text of the root object's "id" member, found even when the
  // parse stopped early; empty when there is none or it is not a number.
  std::string_view top_level_id() const { return top_level_id_; }

  // Bytes in use: the text and the index. (The index reserves address space
  // for its worst case up front, so it never moves; pages it does not use are
  // never touched.)
  std::size_t memory_bytes() const { return size_ + words_.size() * 4; }

  // A document lives in one allocation with its index (and a copied text).
  struct Extra {
    std::size_t bytes;
  };
  static void* operator new(std::size_t size, Extra extra);
  static void operator delete(void* p, Extra extra);
  static void operator delete(void* p);

 private:
  friend class JsonView;
  friend struct IndexBuilder;
  // The index words, in the space that follows the document.
  struct Words {
    std::uint32_t* data = nullptr;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    void push_back(std::uint32_t w);
    std::uint32_t& operator[](std::size_t i) { return data[i]; }
    const std::uint32_t& operator[](std::size_t i) const { return data[i]; }
  };

  JsonDocument() = default;
  static std::unique_ptr<JsonDocument> Make(std::string owned, std::string_view copied);
  void Index(int max_depth);

  std::string text_;      // the text when taken over, else empty
  char* base_ = nullptr;  // the text, in text_ or after the index
  std::size_t size_ = 0;
  Words words_;
  bool complete_ = false;
  std::string value_error_;
  std::string_view top_level_id_;
};

template <typename F>
void JsonView::ForEachMember(F&& f) const {
  if (!valid() || !is_object()) return;
  std::uint32_t end = Next();
  for (std::uint32_t i = at_ + 1; i < end;) {
    JsonView key(doc_, i);
    JsonView value(doc_, key.Next());
    f(key.AsString(), value);
    i = value.Next();
  }
}

// Writes a view back as JSON text (through the streaming writer).
class JsonWriter;
void WriteView(JsonWriter& writer, JsonView value);

}  // namespace remote

#endif  // VELKARO_REMOTE_JSON_DOCUMENT_H_
