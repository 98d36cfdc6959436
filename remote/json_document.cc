// In-place JSON parsing into a flat index. RapidJSON's event reader does the
// tokenising and unescaping; simdjson checks the UTF-8 of the whole text first
// (its kernel is chosen at run time), so the reader skips that per string.
#include "remote/json_document.h"

#include <charconv>
#include <cstring>
#include <limits>

#define RAPIDJSON_SSE2
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "remote/json_writer.h"

namespace remote {
namespace {

// An index word: the kind in the top three bits, a payload in the rest: the
// offset of a number or string, or for a container the index just past its
// last descendant. A string has a second word, its byte length, unless it is
// empty. So no value takes more index than text: two words at most for the
// shortest text of its kind ("[]" one, "\"a\"" two), and a parsed message
// costs at most three times its text in all.
enum Kind : std::uint32_t {
  kNullWord = 0,
  kFalseWord = 1,
  kTrueWord = 2,
  kNumberWord = 3,
  kStringWord = 4,
  kArrayWord = 5,
  kObjectWord = 6,
  kEmptyStringWord = 7,
};
constexpr std::uint32_t kPayloadMask = (1u << 29) - 1;
inline Kind KindOf(std::uint32_t w) { return static_cast<Kind>(w >> 29); }
inline std::uint32_t Payload(std::uint32_t w) { return w & kPayloadMask; }
inline std::uint32_t Word(Kind k, std::uint32_t payload) {
  return (std::uint32_t{k} << 29) | payload;
}

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Is the number beyond the range of a double? The reader refuses most such
// numbers itself but lets a few just past the largest double through as
// infinity. Numbers too small for a double read as zero, as JSON readers do.
bool OverflowsDouble(std::string_view t) {
  if (t.size() <= 20 && t.find_first_of("eE") == std::string_view::npos) return false;
  double v;
  if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc::result_out_of_range)
    return false;
  std::size_t e = t.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (t[i] - '0');
    if (negative) exponent = -exponent;
  }
  std::size_t start = t[0] == '-' ? 1 : 0;
  std::size_t whole_end = std::min(t.find('.'), e);
  if (whole_end == std::string_view::npos) whole_end = t.size();
  while (start < whole_end && t[start] == '0') ++start;
  return static_cast<long long>(whole_end - start) + exponent > 0;
}

// Does unescaped text hold a lone surrogate? The text was valid UTF-8 before
// unescaping, so an encoded surrogate (ED A0..BF) can only come from a "\u"
// escape that had no partner.
bool HasEncodedSurrogate(const char* s, std::size_t n) {
  const void* p = s;
  const char* end = s + n;
  while (
      (p = std::memchr(p, '\xED', static_cast<std::size_t>(end - static_cast<const char*>(p))))) {
    const char* c = static_cast<const char*>(p);
    if (c + 1 < end && (static_cast<unsigned char>(c[1]) & 0xE0) == 0xA0) return true;
    p = c + 1;
  }
  return false;
}

}  // namespace

// Receives the reader's events and appends index words.
struct IndexBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, IndexBuilder> {
  IndexBuilder(JsonDocument& d, int max_depth) : doc(d), max_depth(max_depth) {}

  JsonDocument& doc;
  const char* base = nullptr;
  int max_depth;
  bool too_deep = false;
  std::vector<std::uint32_t> open;  // index of each open container
  bool root_is_object = false;
  bool next_is_id = false;  // the last key was the root's "id"
  bool has_escapes = true;  // the text holds a backslash: strings may hide surrogates

  std::uint32_t Offset(const char* p) const { return static_cast<std::uint32_t>(p - base); }
  void Value(std::uint32_t word) {
    next_is_id = false;
    doc.words_.push_back(word);
  }
  bool Null() {
    Value(Word(kNullWord, 0));
    return true;
  }
  bool Bool(bool b) {
    Value(Word(b ? kTrueWord : kFalseWord, 0));
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    if (next_is_id) doc.top_level_id_ = std::string_view(s, len);
    if (doc.value_error_.empty() && OverflowsDouble(std::string_view(s, len)))
      doc.value_error_ =
          "number " + std::string(s, std::min<std::size_t>(len, 24)) + " is out of range";
    Value(Word(kNumberWord, Offset(s)));
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (has_escapes && doc.value_error_.empty() && HasEncodedSurrogate(s, len))
      doc.value_error_ = "text holds a lone UTF-16 surrogate";
    if (len == 0) {
      Value(Word(kEmptyStringWord, 0));
      return true;
    }
    Value(Word(kStringWord, Offset(s)));
    doc.words_.push_back(len);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) {
    String(s, len, copy);
    next_is_id = root_is_object && open.size() == 1 && std::string_view(s, len) == "id";
    return true;
  }
  bool Start(Kind kind) {
    if (static_cast<int>(open.size()) >= max_depth) {
      too_deep = true;
      return false;
    }
    if (open.empty() && doc.words_.empty()) root_is_object = kind == kObjectWord;
    Value(Word(kind, 0));
    open.push_back(static_cast<std::uint32_t>(doc.words_.size() - 1));
    return true;
  }
  bool End(Kind kind, rapidjson::SizeType) {
    std::uint32_t at = open.back();
    open.pop_back();
    doc.words_[at] = Word(kind, static_cast<std::uint32_t>(doc.words_.size()));
    return true;
  }
  bool StartObject() { return Start(kObjectWord); }
  bool EndObject(rapidjson::SizeType members) { return End(kObjectWord, members); }
  bool StartArray() { return Start(kArrayWord); }
  bool EndArray(rapidjson::SizeType elements) { return End(kArrayWord, elements); }
};

namespace {

// After a value error stopped the parse at `at`, looks through the rest of
// the text for the root object's "id" member. The text from `at` on is still
// as the client sent it. `depth` is the nesting at the point of the error and
// `in_string` whether the error was inside a string.
std::string_view FindIdAfter(std::string_view text, std::size_t at, int depth, bool in_string) {
  std::size_t i = at;
  auto skip_string = [&] {  // i is just past the opening quote
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    ++i;
  };
  if (in_string) {
    skip_string();
  } else {
    while (i < text.size() && IsNumberChar(text[i])) ++i;
  }
  while (i < text.size()) {
    char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) break;
      ++i;
    } else if (c == '"') {
      std::size_t start = ++i;
      skip_string();
      std::string_view s = text.substr(start, i - 1 - start);
      std::size_t j = i;
      while (j < text.size() &&
             (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r'))
        ++j;
      if (depth == 1 && s == "id" && j < text.size() && text[j] == ':') {
        ++j;
        while (j < text.size() &&
               (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r'))
          ++j;
        std::size_t k = j;
        while (k < text.size() && IsNumberChar(text[k])) ++k;
        return text.substr(j, k - j);
      }
    } else {
      ++i;
    }
  }
  return {};
}

}  // namespace

void* JsonDocument::operator new(std::size_t size, Extra extra) {
  return ::operator new(size + extra.bytes);
}
void JsonDocument::operator delete(void* p, Extra) { ::operator delete(p); }
void JsonDocument::operator delete(void* p) { ::operator delete(p); }

void JsonDocument::Words::push_back(std::uint32_t w) {
  if (count == capacity) throw JsonSyntaxError("JSON index overflow");
  data[count++] = w;
}

std::unique_ptr<JsonDocument> JsonDocument::Make(std::string owned, std::string_view copied) {
  std::size_t size = owned.empty() ? copied.size() : owned.size();
  if (size > kLargestJsonText)
    throw JsonSyntaxError("JSON text of " + std::to_string(size) + " bytes is too long");
  // Every value takes at least one byte of text per index word, so this is
  // an upper bound: the index never moves while it grows. Pages that stay
  // unused are never touched.
  std::size_t capacity = size + 2;
  std::size_t index_bytes = capacity * sizeof(std::uint32_t);
  std::size_t text_bytes = owned.empty() ? size + kJsonTextSlack : 0;
  if (!owned.empty() && owned.capacity() < size + kJsonTextSlack)
    owned.reserve(size + kJsonTextSlack);
  std::unique_ptr<JsonDocument> doc(new (Extra{index_bytes + text_bytes}) JsonDocument());
  auto* storage = reinterpret_cast<char*>(doc.get() + 1);
  doc->words_.data = reinterpret_cast<std::uint32_t*>(storage);
  doc->words_.capacity = static_cast<std::uint32_t>(capacity);
  if (owned.empty()) {
    doc->base_ = storage + index_bytes;
    std::memcpy(doc->base_, copied.data(), size);
    doc->base_[size] = '\0';
  } else {
    doc->text_ = std::move(owned);
    doc->base_ = doc->text_.data();
  }
  doc->size_ = size;
  return doc;
}

std::unique_ptr<JsonDocument> JsonDocument::Parse(std::string text, int max_depth) {
  if (text.empty()) return ParseCopy(text, max_depth);
  std::unique_ptr<JsonDocument> doc = Make(std::move(text), {});
  doc->Index(max_depth);
  return doc;
}

std::unique_ptr<JsonDocument> JsonDocument::ParseCopy(std::string_view text, int max_depth) {
  std::unique_ptr<JsonDocument> doc = Make(std::string(), text);
  doc->Index(max_depth);
  return doc;
}

void JsonDocument::Index(int max_depth) {
  JsonDocument* doc = this;
  if (!simdjson::validate_utf8(base_, size_))
    throw JsonSyntaxError("invalid JSON: the text is not valid UTF-8");
  IndexBuilder builder(*doc, max_depth);
  builder.base = base_;
  builder.has_escapes = std::memchr(base_, '\\', size_) != nullptr;
  // The reader keeps a small stack of its own; one per thread saves setting
  // it up for every message.
  thread_local rapidjson::Reader reader;
  rapidjson::InsituStringStream stream(base_);
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  // The text may hold a NUL byte where the reader stopped early; it is not
  // JSON then (a NUL is not allowed outside strings, nor raw inside them).
  if (result && stream.Tell() != size_)
    result.Set(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
  if (result) {
    complete_ = true;
    return;
  }
  if (builder.too_deep)
    throw JsonSyntaxError("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  const rapidjson::ParseErrorCode code = result.Code();
  const bool number_overflow = code == rapidjson::kParseErrorNumberTooBig;
  const bool bad_surrogate = code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
  if (!number_overflow && !bad_surrogate)
    throw JsonSyntaxError(std::string("invalid JSON at byte ") + std::to_string(result.Offset()) +
                          ": " + rapidjson::GetParseError_En(code));
  // Valid so far, but a value the kinds cannot hold: keep what is needed to
  // answer the request.
  std::string_view rest(base_, size_);
  if (number_overflow) {
    std::size_t end = result.Offset();
    while (end < rest.size() && IsNumberChar(rest[end])) ++end;
    doc->value_error_ = "number " +
                        std::string(rest.substr(result.Offset(),
                                                std::min<std::size_t>(end - result.Offset(), 24))) +
                        " is out of range";
  } else {
    doc->value_error_ = "text holds a lone UTF-16 surrogate";
  }
  if (doc->top_level_id_.empty() && builder.root_is_object)
    doc->top_level_id_ = FindIdAfter(rest, result.Offset() + (bad_surrogate ? 1 : 0),
                                     static_cast<int>(builder.open.size()), bad_surrogate);
  words_.count = 0;
}

// ---- views ----------------------------------------------------------------

JsonView::Type JsonView::type() const {
  if (!doc_) return Type::kNull;
  switch (KindOf(doc_->words_[at_])) {
    case kNullWord:
      return Type::kNull;
    case kFalseWord:
      return Type::kFalse;
    case kTrueWord:
      return Type::kTrue;
    case kNumberWord:
      return Type::kNumber;
    case kStringWord:
    case kEmptyStringWord:
      return Type::kString;
    case kArrayWord:
      return Type::kArray;
    case kObjectWord:
      return Type::kObject;
  }
  return Type::kNull;
}

std::string_view JsonView::type_name() const {
  switch (type()) {
    case Type::kNull:
      return "null";
    case Type::kFalse:
    case Type::kTrue:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "null";
}

std::string_view JsonView::AsString() const {
  if (KindOf(doc_->words_[at_]) == kEmptyStringWord) return {};
  return std::string_view(doc_->base_ + Payload(doc_->words_[at_]), doc_->words_[at_ + 1]);
}

std::string_view JsonView::NumberText() const {
  const char* start = doc_->base_ + Payload(doc_->words_[at_]);
  const char* end = doc_->base_ + doc_->size_;
  const char* p = start;
  while (p < end && IsNumberChar(*p)) ++p;
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

bool JsonView::is_integer() const {
  if (!is_number()) return false;
  return NumberText().find_first_of(".eE") == std::string_view::npos;
}

namespace {
// The whole text as an integer of type T, or nullopt when it does not fit.
template <typename T>
std::optional<T> WholeInteger(std::string_view t) {
  T v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::int64_t> JsonView::AsInt64() const {
  if (!is_integer()) return std::nullopt;
  return WholeInteger<std::int64_t>(NumberText());
}

std::optional<std::uint64_t> JsonView::AsUint64() const {
  if (!is_integer()) return std::nullopt;
  return WholeInteger<std::uint64_t>(NumberText());
}

double JsonView::AsDouble() const {
  std::string_view t = NumberText();
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) return 0.0;  // underflow: as the reader reads it
  return v;
}

std::uint32_t JsonView::Next() const {
  switch (KindOf(doc_->words_[at_])) {
    case kStringWord:
      return at_ + 2;
    case kArrayWord:
    case kObjectWord:
      return Payload(doc_->words_[at_]);
    default:
      return at_ + 1;
  }
}

// Counted by walking: containers keep only where they end, so that no value
// needs more index than text.
std::size_t JsonView::size() const {
  std::size_t n = 0;
  if (is_array()) {
    for (Iterator it = begin(), stop = end(); it != stop; ++it) ++n;
  } else if (is_object()) {
    ForEachMember([&](std::string_view, JsonView) { ++n; });
  }
  return n;
}

JsonView::Iterator& JsonView::Iterator::operator++() {
  at_ = JsonView(doc_, at_).Next();
  return *this;
}

// Only arrays have elements to iterate; anything else, or a missing value,
// is an empty range.
JsonView::Iterator JsonView::begin() const {
  if (!doc_) return Iterator(nullptr, 0);
  return Iterator(doc_, is_array() ? at_ + 1 : Next());
}

JsonView::Iterator JsonView::end() const {
  if (!doc_) return Iterator(nullptr, 0);
  return Iterator(doc_, Next());
}

std::vector<JsonView> JsonView::Elements() const {
  std::vector<JsonView> out;
  out.reserve(size());
  for (JsonView v : *this) out.push_back(v);
  return out;
}

JsonView JsonView::operator[](std::size_t i) const {
  Iterator it = begin();
  while (i--) ++it;
  return *it;
}

JsonView JsonView::Find(std::string_view key) const {
  if (!is_object()) return JsonView();
  std::uint32_t end = Next();
  for (std::uint32_t i = at_ + 1; i < end;) {
    JsonView name(doc_, i);
    JsonView value(doc_, name.Next());
    if (name.AsString() == key) return value;
    i = value.Next();
  }
  return JsonView();
}

nlohmann::json JsonView::ToTree(std::size_t budget_bytes) const {
  // Rough cost of the tree's nodes; a tree node is far larger than the index.
  std::size_t spent = 0;
  auto charge = [&](std::size_t bytes) {
    spent += bytes;
    if (spent > budget_bytes)
      throw std::length_error("the value is too large to hold (over " +
                              std::to_string(budget_bytes) + " bytes in memory)");
  };
  auto build = [&](auto&& self, JsonView v) -> nlohmann::json {
    charge(sizeof(nlohmann::json));
    switch (v.type()) {
      case Type::kNull:
        return nullptr;
      case Type::kFalse:
        return false;
      case Type::kTrue:
        return true;
      case Type::kNumber:
        if (auto i = v.AsInt64()) return *i;
        if (auto u = v.AsUint64()) return *u;
        return v.AsDouble();
      case Type::kString:
        charge(v.AsString().size() + 32);
        return std::string(v.AsString());
      case Type::kArray: {
        nlohmann::json a = nlohmann::json::array();
        a.get_ref<nlohmann::json::array_t&>().reserve(v.size());
        for (JsonView e : v) a.push_back(self(self, e));
        return a;
      }
      case Type::kObject: {
        nlohmann::json o = nlohmann::json::object();
        v.ForEachMember([&](std::string_view k, JsonView m) {
          charge(k.size() + 64);
          o[std::string(k)] = self(self, m);
        });
        return o;
      }
    }
    return nullptr;
  };
  return build(build, *this);
}

void WriteView(JsonWriter& w, JsonView v) {
  switch (v.type()) {
    case JsonView::Type::kNull:
      return w.Null();
    case JsonView::Type::kFalse:
      return w.Bool(false);
    case JsonView::Type::kTrue:
      return w.Bool(true);
    case JsonView::Type::kNumber:
      return w.Raw(v.NumberText());
    case JsonView::Type::kString:
      return w.String(v.AsString());
    case JsonView::Type::kArray:
      w.StartArray();
      for (JsonView e : v) WriteView(w, e);
      return w.EndArray();
    case JsonView::Type::kObject:
      w.StartObject();
      v.ForEachMember([&](std::string_view k, JsonView m) {
        w.Key(k);
        WriteView(w, m);
      });
      return w.EndObject();
  }
}

}  // namespace remote
