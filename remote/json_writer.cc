// JSON text output: escaping with a word-at-a-time scan for the common case of
// plain ASCII, and shortest round-trip numbers.
#include "remote/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <nlohmann/json.hpp>

namespace remote {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when one of the eight bytes needs attention: a control character, a
// quote, a backslash or a byte of a multi-byte sequence.
inline bool NeedsAttention(std::uint64_t w) {
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
          (w & kHighs)) != 0;
}

// Length of the valid UTF-8 sequence at s[0..n), or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are not).
std::size_t Utf8SequenceLength(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  auto cont = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
#ifdef __SSE2__
    // Skip sixteen plain bytes at a time. A signed compare with 0x20 finds
    // control characters and the bytes of multi-byte sequences together.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      if (_mm_movemask_epi8(hit)) break;
      i += 16;
    }
#endif
    // Skip eight plain bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (NeedsAttention(w)) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Text in a script other than Latin comes in long runs of multi-byte
      // sequences: check the whole run before scanning for ASCII again.
      std::size_t len;
      while (i < n && s[i] >= 0x80 && (len = Utf8SequenceLength(s + i, n - i))) i += len;
      if (i >= n || s[i] < 0x80) continue;
      out.append(text.data() + run, i - run);
      out.append("\xEF\xBF\xBD");  // U+FFFD
      run = ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

std::string QuoteForMessage(std::string_view text, std::size_t max_chars) {
  std::size_t bytes = 0, chars = 0;
  while (bytes < text.size() && chars < max_chars) {
    unsigned char c = static_cast<unsigned char>(text[bytes]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    bytes += len;
    ++chars;
  }
  bool cut = bytes < text.size();
  std::string out;
  AppendJsonString(out, text.substr(0, std::min(bytes, text.size())));
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Int(std::int64_t value) {
  Separate();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

void JsonWriter::Uint(std::uint64_t value) {
  Separate();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

void JsonWriter::Double(double value) {
  if (!std::isfinite(value)) return Null();
  Separate();
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

void JsonWriter::String(std::string_view text) {
  Separate();
  AppendJsonString(out_, text);
}

void JsonWriter::Key(std::string_view name) {
  Separate();
  AppendJsonString(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::StartObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::StartArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

void JsonWriter::Json(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return Null();
    case Type::boolean:
      return Bool(value.get<bool>());
    case Type::number_integer:
      return Int(value.get<std::int64_t>());
    case Type::number_unsigned:
      return Uint(value.get<std::uint64_t>());
    case Type::number_float:
      return Double(value.get<double>());
    case Type::string:
      return String(value.get_ref<const std::string&>());
    case Type::binary:
      return Null();
    case Type::array:
      StartArray();
      for (const auto& element : value) Json(element);
      return EndArray();
    case Type::object:
      StartObject();
      for (const auto& [key, member] : value.items()) {
        Key(key);
        Json(member);
      }
      return EndObject();
  }
}

}  // namespace remote
