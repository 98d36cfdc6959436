// Terminal tables; see text_table.h.
#include "client/cli/text_table.h"

#include <wchar.h>

#include <algorithm>
#include <clocale>
#include <cstdio>

#include "remote/log.h"

namespace brevant_cli {
namespace {

// One UTF-8 character at text[i]: its code point and byte length (0 for an
// invalid sequence, which is taken as one byte).
char32_t Decode(std::string_view text, std::size_t i, std::size_t& length) {
  // The lambda reads each byte as unsigned so that the lead-byte shifts and masks below work on
  // values 0 to 255.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // The lead byte's high bits give the sequence length. For example, 0xE5 >> 4 is 14, so it starts
  // a 3-byte character. Continuation bytes and other leads give 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    length = 0;
    return c;
  }
  // The mask keeps only the lead byte's payload bits. For n = 3 it is 0x7F >> 3 = 0x0F.
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    // A byte that is not 10xxxxxx ends the sequence as invalid, and callers then step over just
    // the lead byte.
    if ((byte(i + k) & 0xC0) != 0x80) {
      length = 0;
      return c;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  length = n;
  return cp;
}

// wcwidth needs a UTF-8 character type; the program's own locale may be "C".
locale_t Utf8Locale() {
  static locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  }();
  return locale;
}

int CharWidth(char32_t cp) {
  // Printable ASCII is one column and control bytes below 0x20 are none, without switching
  // locales. DEL and everything above go to wcwidth.
  if (cp < 0x7F) return cp >= 0x20 ? 1 : 0;
  // The locale is switched only for this thread and restored, so the program's own locale is left
  // as it was.
  locale_t old = uselocale(Utf8Locale());
  int w = wcwidth(static_cast<wchar_t>(cp));
  uselocale(old);
  // Where wcwidth returns -1 for a nonprintable character, the character counts as one column.
  return w < 0 ? 1 : w;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n;
    char32_t cp = Decode(text, i, n);
    // An invalid byte counts one column and the loop advances by one byte.
    width += n ? static_cast<std::size_t>(CharWidth(cp)) : 1;
    i += n ? n : 1;
  }
  return width;
}

std::string CellText(std::string_view text) { return remote::EscapeControlCharacters(text); }

std::string FitWidth(std::string_view text, std::size_t width) {
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width == 0) return std::string();
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n;
    char32_t cp = Decode(text, i, n);
    std::size_t w = n ? static_cast<std::size_t>(CharWidth(cp)) : 1;
    // One column is kept for "…". For "学年第2学期" at width 6, 学 and 年 use 4 columns, 第 would reach 6
    // > 5, so the result is "学年…", 5 columns wide.
    if (used + w > width - 1) break;  // room for the ellipsis
    out.append(text.substr(i, n ? n : 1));
    used += w;
    i += n ? n : 1;
  }
  return out + "…";
}

TextTable::TextTable(std::ostream& out, std::vector<std::string> names,
                     std::vector<bool> right_aligned)
    : out_(out), names_(std::move(names)), right_(std::move(right_aligned)) {
  // Missing alignment flags default to left, and extra flags are dropped.
  right_.resize(names_.size(), false);
  for (const std::string& n : names_) widths_.push_back(std::min(DisplayWidth(n), kMaxColumnWidth));
}

void TextTable::AddRow(std::vector<std::string> cells) {
  // Short rows are padded with empty cells and long rows are cut to the column count.
  cells.resize(names_.size());
  ++rows_;
  // Once the head is out, widths are fixed and each row is written at once.
  if (head_written_) return WriteRow(cells);
  for (std::size_t i = 0; i < cells.size(); ++i)
    widths_[i] = std::max(widths_[i], std::min(DisplayWidth(cells[i]), kMaxColumnWidth));
  held_.push_back(std::move(cells));
  // At kRowsMeasured held rows, the widths are taken as final.
  if (held_.size() == kRowsMeasured) WriteHead();
}

void TextTable::Finish(bool more) {
  // With fewer than kRowsMeasured rows, the head and the held rows are written here.
  if (!head_written_) WriteHead();
  out_ << "(" << rows_ << (rows_ == 1 ? " row" : " rows") << (more ? ", more" : "") << ")\n";
  out_.flush();
}

void TextTable::WriteHead() {
  head_written_ = true;
  // Alignment is saved so that names and rules are written left-aligned, then restored for data
  // rows.
  std::vector<bool> right = right_;
  right_.assign(names_.size(), false);  // names stand at the left
  WriteRow(names_);
  std::vector<std::string> rules;
  for (std::size_t w : widths_) rules.push_back(std::string(w, '-'));
  WriteRow(rules);
  right_ = std::move(right);
  for (const auto& cells : held_) WriteRow(cells);
  held_.clear();
  held_.shrink_to_fit();
}

void TextTable::WriteRow(const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::string cell = FitWidth(cells[i], widths_[i]);
    std::size_t pad = widths_[i] - DisplayWidth(cell);
    bool last = i + 1 == cells.size();
    if (i) line += "  ";
    if (right_[i]) line.append(pad, ' ');
    line += cell;
    // The last left-aligned column gets no padding. Right-aligned empty cells still leave blanks,
    // which the erase below trims.
    if (!right_[i] && !last) line.append(pad, ' ');
  }
  line.erase(line.find_last_not_of(' ') + 1);
  out_ << line << "\n";
}

}  // namespace brevant_cli
