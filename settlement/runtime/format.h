// The string formatter of the host runtime. Supports exactly what the settlement texts need:
// "%s" (a string, unchanged), "%d" (an Integer), "%f" (a Currency with two decimals) and "%%".
// Formatting is thread-safe; the decimal separator is process-wide and is set while the library
// initialises, before any formatting.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "runtime/currency.h"

namespace tamsenpak {

class TFormatArg {
 public:
  enum class Kind { kString, kInteger, kCurrency };
  TFormatArg(std::string_view s) : kind_(Kind::kString), string_(s) {}    // NOLINT
  TFormatArg(const std::string& s) : kind_(Kind::kString), string_(s) {}  // NOLINT
  TFormatArg(const char* s) : kind_(Kind::kString), string_(s) {}         // NOLINT
  TFormatArg(Integer i) : kind_(Kind::kInteger), integer_(i) {}           // NOLINT
  TFormatArg(Currency c) : kind_(Kind::kCurrency), currency_(c) {}        // NOLINT

  Kind kind() const { return kind_; }
  std::string_view string() const { return string_; }
  Integer integer() const { return integer_; }
  Currency currency() const { return currency_; }

 private:
  Kind kind_;
  std::string_view string_;
  Integer integer_ = 0;
  Currency currency_;
};

// Appends `format` to `out` with each directive replaced, left to right, by the next argument.
// "%f" renders the raw value divided by 100, rounded to the nearest integer with ties to even,
// as fixed notation with two decimals, the decimal separator and a "-" for a negative value.
// Throws Exception for an unknown directive, a missing argument or one of the wrong kind.
// REQUIRES: no argument views `out` itself.
void AppendFormat(std::string& out, std::string_view format,
                  std::initializer_list<TFormatArg> args);

std::string Format(std::string_view format, std::initializer_list<TFormatArg> args);

// The decimal separator used by "%f"; "." until set. Taken from the C library's numeric locale
// when the library initialises.
std::string_view DecimalSeparator();
void SetDecimalSeparator(std::string_view separator);
void LoadDecimalSeparatorFromLocale();

}  // namespace tamsenpak
