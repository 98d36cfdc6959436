// Request parsing and result rendering of tamsenpak-calc. Input is checked strictly: every
// field present with its exact JSON type, Currency as a decimal string with at most four
// decimals, Integer as a JSON integer in the 32-bit range, and nothing unknown.
#include "tools/calc_line.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "Ut0JSFK.h"
#include "runtime/class_registry.h"
#include "runtime/errors.h"

namespace tamsenpak::calc {
namespace {

using Json = nlohmann::ordered_json;

// Thrown for any line that cannot be used. ProcessLine catches it and turns the message into
// {"error":...}. It is not a std::exception, so only that handler sees it.
class Rejected {
 public:
  explicit Rejected(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

using Member = std::variant<std::string TMoneyField::*, Currency TMoneyField::*,
                            Integer TMoneyField::*, Boolean TMoneyField::*>;
// One accepted request key and the TMoneyField member it fills. The variant alternative decides
// how the JSON value is read.
struct FieldDef {
  const char* name;
  Member member;
};

// This table is both the set of allowed keys and the order of the missing-field checks. With only
// FWSCode given, FProductType is the first key reported missing.
const FieldDef kFields[] = {
    {"FWSCode", &TMoneyField::FWSCode},
    {"FProductType", &TMoneyField::FProductType},
    {"MoneySum", &TMoneyField::MoneySum},
    {"MoneyPay", &TMoneyField::MoneyPay},
    {"MoneyDelivery", &TMoneyField::MoneyDelivery},
    {"MoneyBreach", &TMoneyField::MoneyBreach},
    {"MoneySumC", &TMoneyField::MoneySumC},
    {"MoneySumG", &TMoneyField::MoneySumG},
    {"Discount", &TMoneyField::Discount},
    {"IsMoneyPropity", &TMoneyField::IsMoneyPropity},
    {"IsFB", &TMoneyField::IsFB},
    {"FreePaper", &TMoneyField::FreePaper},
    {"UnitPrice", &TMoneyField::UnitPrice},
    {"Indicator1", &TMoneyField::Indicator1},
    {"Indicator2", &TMoneyField::Indicator2},
};

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Currency::Parse alone decides acceptance. The code after it runs only on failure and just picks
// the message.
Currency ReadCurrency(const Json& value, const char* name) {
  if (!value.is_string()) {
    throw Rejected("field " + Quoted(name) + " must be a decimal string such as \"12.5\"");
  }
  const auto& text = value.get_ref<const std::string&>();
  if (auto parsed = Currency::Parse(text)) return *parsed;
  // Say why: the shape first, then the number of decimals, then the range.
  const std::string_view digits = std::string_view(text).substr(text.starts_with('-') ? 1 : 0);
  const auto point = digits.find('.');
  const auto is_digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Both sides of a point need digits, so ".5", "5.", "12,5" and "1e3" are not well formed.
  const bool well_formed =
      point == std::string_view::npos
          ? is_digits(digits)
          : is_digits(digits.substr(0, point)) && is_digits(digits.substr(point + 1));
  if (!well_formed) {
    throw Rejected("field " + Quoted(name) + ": " + Quoted(text) + " is not a decimal number");
  }
  // This counts the digits after the point. For "1.23456" the size is 7 and the point is at 1,
  // giving 7 - 1 - 1 = 5, which is more than 4.
  if (point != std::string_view::npos && digits.size() - point - 1 > 4) {
    throw Rejected("field " + Quoted(name) + ": " + Quoted(text) + " has more than four decimals");
  }
  // The text is well formed with at most four decimals yet Parse refused it, so only the range is
  // left, for example "922337203685478".
  throw Rejected("field " + Quoted(name) + ": " + Quoted(text) + " is out of the Currency range");
}

Integer ReadInteger(const Json& value, const char* name) {
  constexpr auto kMin = std::numeric_limits<Integer>::min();
  constexpr auto kMax = std::numeric_limits<Integer>::max();
  // nlohmann keeps 5.0 as a float and "5" as a string, so both fail this check.
  if (!value.is_number_integer()) {
    throw Rejected("field " + Quoted(name) + " must be a JSON integer");
  }
  // Non-negative numbers are stored as unsigned and need only the upper bound. So 2147483648
  // exceeds kMax, while -2147483649 falls below kMin on the signed path.
  const bool in_range =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)
          : value.get<std::int64_t>() >= kMin && value.get<std::int64_t>() <= kMax;
  if (!in_range) {
    throw Rejected("field " + Quoted(name) + ": " + value.dump() +
                   " is out of the 32-bit Integer range");
  }
  // Reached only in range, so narrowing the 64-bit value loses nothing.
  return static_cast<Integer>(value.get<std::int64_t>());
}

TMoneyField ReadMoneyField(const Json& field) {
  if (!field.is_object()) throw Rejected("\"field\" must be a JSON object");
  // Unknown keys are checked before missing ones, so a line with both faults names the unknown
  // key.
  for (const auto& item : field.items()) {
    bool known = false;
    for (const FieldDef& def : kFields) known = known || item.key() == def.name;
    if (!known) throw Rejected("unknown field " + Quoted(item.key()));
  }
  TMoneyField out;
  for (const FieldDef& def : kFields) {
    const auto it = field.find(def.name);
    if (it == field.end()) throw Rejected("field " + Quoted(def.name) + " is missing");
    const Json& value = *it;
    // The lambda is instantiated for each alternative. T is the member's type and if constexpr
    // picks the reader, with Boolean as the case that remains.
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(out.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!value.is_string())
              throw Rejected("field " + Quoted(def.name) + " must be a string");
            out.*member = value.get<std::string>();
          } else if constexpr (std::is_same_v<T, Currency>) {
            out.*member = ReadCurrency(value, def.name);
          } else if constexpr (std::is_same_v<T, Integer>) {
            out.*member = ReadInteger(value, def.name);
          } else {
            if (!value.is_boolean()) {
              throw Rejected("field " + Quoted(def.name) + " must be true or false");
            }
            out.*member = value.get<bool>();
          }
        },
        def.member);
  }
  return out;
}

// Runs one operation; the error kind that stopped it, or "".
template <class Operation>
std::string Run(Operation&& operation) {
  // Only these three kinds are caught. Any other exception passes out of ProcessLine, because its
  // handler catches only Rejected.
  try {
    operation();
    return "";
  } catch (const EZeroDivide&) {
    return "EZeroDivide";
  } catch (const EInvalidOp&) {
    return "EInvalidOp";
  } catch (const EOverflow&) {
    return "EOverflow";
  }
}

std::string Render(const Json& json) {
  // Output is one compact line. Non-ASCII text stays raw UTF-8 because ensure_ascii is false, and
  // invalid UTF-8 is replaced with U+FFFD instead of throwing.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

LineResult ProcessLine(std::string_view line) {
  try {
    Json request;
    try {
      request = Json::parse(line);
    } catch (const Json::parse_error& e) {
      // Drop the library's "[json.exception.parse_error.101] " tag; keep where and why.
      std::string_view why = e.what();
      if (const auto tag_end = why.find("] "); tag_end != std::string_view::npos) {
        why.remove_prefix(tag_end + 2);
      }
      throw Rejected("not valid JSON: " + std::string(why));
    }
    if (!request.is_object()) throw Rejected("the line must be a JSON object");
    // Keys are checked first, so an extra key is reported even when class or field is also wrong.
    for (const auto& item : request.items()) {
      if (item.key() != "class" && item.key() != "field") {
        throw Rejected("unknown key " + Quoted(item.key()));
      }
    }
    // contains is checked first because operator[] on a non-const object would insert a null
    // member for a missing key.
    if (!request.contains("class") || !request["class"].is_string()) {
      throw Rejected("\"class\" must be given as a string");
    }
    if (!request.contains("field")) throw Rejected("\"field\" is missing");
    const auto& class_name = request["class"].get_ref<const std::string&>();
    // An unknown name gives an empty kind. The class is checked before the field, so a bad class
    // name is reported first.
    const TTJSFKClass kind = TTJSFKClass::FromClass(GetClass(class_name));
    if (!kind) throw Rejected("unknown class " + Quoted(class_name));
    const TMoneyField field = ReadMoneyField(request["field"]);

    // Each line gets its own object, which is destroyed when the call returns.
    const std::unique_ptr<TJSFK> object = kind.Create(field);
    const std::string cash_error = Run([&] { object->JSCash(); });
    // JSCashOfBack runs even when JSCash failed, and each records its own kind; "" means the
    // operation finished.
    const std::string back_error = Run([&] { object->JSCashOfBack(); });

    // Both records are read after both operations, so they hold whatever each operation wrote
    // before any fault.
    const TCashJS cash = object->CashJS();
    const TCashOfBack& back = object->CashOfBack();
    Json out;
    // ordered_json keeps insertion order, so the keys appear exactly as listed here. Amounts are
    // strings with four decimals such as "5.0000", not JSON numbers.
    out["CashJS"] = {{"FCountSum", cash.FCountSum.ToString()},
                     {"FCountSum2", cash.FCountSum2.ToString()},
                     {"FUnitPrice", cash.FUnitPrice.ToString()},
                     {"FCashPay", cash.FCashPay.ToString()},
                     {"FCashPayed", cash.FCashPayed.ToString()}};
    out["CashOfBack"] = {{"FMemo", back.FMemo},
                         {"FCashSum", back.FCashSum.ToString()},
                         {"FIsCashPropity", back.FIsCashPropity.ToString()},
                         {"FCashZDL", back.FCashZDL.ToString()},
                         {"FCashCZZS", back.FCashCZZS.ToString()},
                         {"FCashGZZS", back.FCashGZZS.ToString()},
                         {"FCashIncrement", back.FCashIncrement.ToString()}};
    // errors is inserted last, and the tests match the end of the line against it.
    out["errors"] = {{"JSCash", cash_error}, {"JSCashOfBack", back_error}};
    return {Render(out), true};
  } catch (const Rejected& rejected) {
    Json out;
    out["error"] = rejected.message();
    return {Render(out), false};
  }
}

}  // namespace tamsenpak::calc
