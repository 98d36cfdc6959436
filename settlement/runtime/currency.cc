// Text conversions of Currency. Pure functions; thread-safe.
#include "runtime/currency.h"

#include <limits>

namespace tamsenpak {

std::optional<Currency> Currency::Parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty()) return std::nullopt;
  if (point != std::string_view::npos && (fraction.empty() || fraction.size() > 4)) {
    return std::nullopt;
  }
  // Accumulate the magnitude unsigned so that the most negative raw value parses too.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  auto push_digit = [&](char c) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    return true;
  };
  for (char c : whole) {
    if (!push_digit(c)) return std::nullopt;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!push_digit(i < fraction.size() ? fraction[i] : '0')) return std::nullopt;
  }
  const auto raw =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return FromRaw(raw);
}

std::string Currency::ToString() const {
  // Digits by hand: the standard conversions would give the library a unique symbol, and a
  // library holding one is never unmapped by dlclose.
  std::uint64_t magnitude =
      raw_ < 0 ? 0 - static_cast<std::uint64_t>(raw_) : static_cast<std::uint64_t>(raw_);
  char text[32];
  char* at = text + sizeof text;
  for (int i = 0; i < 4; ++i, magnitude /= 10) *--at = static_cast<char>('0' + magnitude % 10);
  *--at = '.';
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (raw_ < 0) *--at = '-';
  return std::string(at, text + sizeof text);
}

}  // namespace tamsenpak
