// The string formatter. Pure integer arithmetic, so the result does not depend on the
// floating-point state. The decimal separator is written only while the library initialises.
#include "runtime/format.h"

#include <algorithm>
#include <clocale>
#include <cstdint>

#include "runtime/errors.h"

namespace tamsenpak {
namespace {

// A separator is at most one multi-byte character; kept inline so reading it never allocates.
struct Separator {
  // Starts as "." with size 1. The bytes are not NUL-terminated, and only the first `size` of them
  // are ever read.
  char bytes[8] = {'.'};
  std::size_t size = 1;
};
Separator g_separator;

// Twenty digit slots hold the largest uint64, 18446744073709551615. The do-while writes "0" for
// zero, and the digits are collected least significant first, then appended in reverse.
void AppendUnsigned(std::string& out, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// Raw counts ten-thousandths, so magnitude/100 is hundredths and the remainder decides the
// rounding. Raw 1250 gives 12 rest 50; 12 is even, so it prints "0.12". Raw 1350 gives 13 rest 50,
// which rounds to 14 and prints "0.14". The sign comes from raw, so raw -40 prints "-0.00".
void AppendCurrency(std::string& out, Currency value) {
  const std::int64_t raw = value.Raw();
  std::uint64_t magnitude =
      raw < 0 ? 0 - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);
  // Hundredths, rounded to nearest with ties to even.
  std::uint64_t hundredths = magnitude / 100;
  const std::uint64_t rest = magnitude % 100;
  if (rest > 50 || (rest == 50 && hundredths % 2 == 1)) ++hundredths;
  if (raw < 0) out.push_back('-');
  AppendUnsigned(out, hundredths / 100);
  out.append(DecimalSeparator());
  out.push_back(static_cast<char>('0' + hundredths / 10 % 10));
  out.push_back(static_cast<char>('0' + hundredths % 10));
}

// Advances the caller's `next` pointer, so each directive consumes exactly one argument. Arguments
// left after the last directive are never looked at.
const TFormatArg& NextArg(const TFormatArg*& next, const TFormatArg* end, TFormatArg::Kind kind,
                          char directive) {
  if (next == end) {
    throw Exception(std::string("Format: no argument for %") + directive);
  }
  if (next->kind() != kind) {
    throw Exception(std::string("Format: argument of the wrong kind for %") + directive);
  }
  return *next++;
}

}  // namespace

// Each pass copies the literal run up to the next '%', with npos clamped to the end, then handles
// the directive character at i; the loop's ++i then steps past it. For "100%%", "100" is copied
// and i lands on the second '%', which emits one '%'.
void AppendFormat(std::string& out, std::string_view format,
                  std::initializer_list<TFormatArg> args) {
  const TFormatArg* next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const std::size_t percent = std::min(format.find('%', i), format.size());
    out.append(format.substr(i, percent - i));
    i = percent;
    if (i == format.size()) break;
    if (++i == format.size()) throw Exception("Format: '%' at the end of the format");
    switch (const char directive = format[i]) {
      case '%':
        out.push_back('%');
        break;
      case 's':
        out.append(NextArg(next, args.end(), TFormatArg::Kind::kString, directive).string());
        break;
      case 'd': {
        const Integer v =
            NextArg(next, args.end(), TFormatArg::Kind::kInteger, directive).integer();
        if (v < 0) out.push_back('-');
        // The Integer is widened to int64 before the unsigned negation, so INT32_MIN gives
        // magnitude 2147483648.
        AppendUnsigned(out, v < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
                                  : static_cast<std::uint64_t>(v));
        break;
      }
      case 'f':
        AppendCurrency(
            out, NextArg(next, args.end(), TFormatArg::Kind::kCurrency, directive).currency());
        break;
      default:
        throw Exception(std::string("Format: unknown directive %") + directive);
    }
  }
}

std::string Format(std::string_view format, std::initializer_list<TFormatArg> args) {
  std::string out;
  AppendFormat(out, format, args);
  return out;
}

std::string_view DecimalSeparator() { return {g_separator.bytes, g_separator.size}; }

void SetDecimalSeparator(std::string_view separator) {
  // An empty separator, or one longer than the eight inline bytes, falls back to ".".
  if (separator.empty() || separator.size() > sizeof g_separator.bytes) separator = ".";
  separator.copy(g_separator.bytes, separator.size());
  g_separator.size = separator.size();
}

void LoadDecimalSeparatorFromLocale() {
  const std::lconv* conv = std::localeconv();
  SetDecimalSeparator(conv != nullptr && conv->decimal_point != nullptr ? conv->decimal_point
                                                                        : ".");
}

}  // namespace tamsenpak
