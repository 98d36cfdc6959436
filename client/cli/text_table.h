// Rows as a table for a terminal: columns as wide as their widest cell (up
// to a limit), measured in terminal columns so that Chinese text lines up,
// numbers aligned right, and control characters shown, not obeyed.
//
// The widths come from the first rows; later rows are written at once in
// those widths (cut with "…" where longer), so a large read prints as it
// arrives and is never held whole.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brevant_cli {

// Terminal columns the UTF-8 text takes: two for wide (East Asian)
// characters, none for combining marks; invalid bytes count one each.
std::size_t DisplayWidth(std::string_view text);
// The text as one table cell: tabs, line breaks and other control
// characters become visible escapes ("\n", "\t", "\x1b").
std::string CellText(std::string_view text);
// The cell cut to at most `width` columns, ending in "…" when cut.
std::string FitWidth(std::string_view text, std::size_t width);

class TextTable {
 public:
  static constexpr std::size_t kMaxColumnWidth = 40;
  static constexpr std::size_t kRowsMeasured = 200;

  // `right_aligned[i]`: column i holds numbers.
  TextTable(std::ostream& out, std::vector<std::string> names, std::vector<bool> right_aligned);
  void AddRow(std::vector<std::string> cells);  // cells as CellText made them
  // Writes what is still held and the row count line.
  void Finish(bool more);

 private:
  void WriteHead();
  void WriteRow(const std::vector<std::string>& cells);

  std::ostream& out_;
  std::vector<std::string> names_;
  std::vector<bool> right_;
  std::vector<std::size_t> widths_;
  std::vector<std::vector<std::string>> held_;  // until the widths are known
  bool head_written_ = false;
  std::size_t rows_ = 0;
};

}  // namespace brevant_cli
