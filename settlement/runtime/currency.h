// Currency of the host runtime: a signed fixed-point amount with four decimals, held as a 64-bit
// integer scaled by 10000 (raw 52000 is 5.2). A plain value; safe to copy between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/export.h"

namespace tamsenpak {

using Integer = std::int32_t;
using Boolean = bool;

class TAMSENPAK_API Currency {
 public:
  static constexpr std::int64_t kScale = 10000;

  constexpr Currency() = default;
  static constexpr Currency FromRaw(std::int64_t raw) { return Currency(raw); }

  constexpr std::int64_t Raw() const { return raw_; }

  // Parses "-12.5", "0", "3571.79": an optional "-", at least one digit, and optionally "."
  // with one to four digits. Returns nothing for any other text or a value outside the raw
  // 64-bit range.
  static std::optional<Currency> Parse(std::string_view text);

  // Fixed notation with exactly four decimals and "." ("-0.0050", "126.0632").
  std::string ToString() const;

  friend constexpr bool operator==(Currency, Currency) = default;
  friend constexpr auto operator<=>(Currency, Currency) = default;

 private:
  constexpr explicit Currency(std::int64_t raw) : raw_(raw) {}
  std::int64_t raw_ = 0;
};

}  // namespace tamsenpak
