// One line of tamsenpak-calc: a JSON settlement request in, one JSON line out. Pure apart from
// the library's class registry, which must have been initialised; one thread at a time per
// call is not required (each call has its own object).
#pragma once

#include <string>
#include <string_view>

namespace tamsenpak::calc {

struct LineResult {
  std::string json;  // one line, no newline
  bool accepted;     // false when the line was rejected ({"error":...})
};

// Parses `line` ({"class":..., "field":{...}}), creates an object of the class found by name,
// runs JSCash and then JSCashOfBack, and renders both result records and the error kind of each
// operation. A line that cannot be used gives {"error":"<message>"} and accepted == false.
LineResult ProcessLine(std::string_view line);

}  // namespace tamsenpak::calc
