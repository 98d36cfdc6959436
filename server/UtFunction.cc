// Term database naming and location; see UtFunction.h.
#include "server/UtFunction.h"

#include <INIReader.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <system_error>

namespace brevant {

namespace fs = std::filesystem;

namespace {

// Splits UTF-8 text into characters (a stray byte counts as one character).
std::vector<std::string_view> Characters(std::string_view text) {
  // The lead byte gives a length of one to four. If that length runs past the end or meets a byte
  // that is not a continuation byte, it drops back to 1. Each step therefore consumes at least one
  // byte, and the loop always ends. Example: "2" followed by E5 AD A6 gives two characters.
  std::vector<std::string_view> characters;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80         ? 1
                    : (lead >> 5) == 6  ? 2
                    : (lead >> 4) == 14 ? 3
                    : (lead >> 3) == 30 ? 4
                                        : 1;
    if (i + length > text.size()) length = 1;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 1;
    }
    characters.push_back(text.substr(i, length));
    i += length;
  }
  return characters;
}

// Bytes below 0x20 and DEL count as control bytes. Bytes 0x80 and above never do, so UTF-8 text
// passes.
bool HasControl(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int> ParseInt(std::string_view text) {
  // An empty text or a lone sign gives nullopt. GetTermName passes at most two characters here, so
  // the value stays within -99 to 99.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// The prefix and suffix are compared ignoring case. Exactly three UTF-8 characters must sit
// between them, the same shape TermFileName builds from its three picked characters.
bool MatchesTermPattern(std::string_view name) {
  const std::string_view prefix = kTermFilePrefix;
  const std::string_view suffix = kTermFileSuffix;
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (!EqualsNoCase(name.substr(0, prefix.size()), prefix)) return false;
  if (!EqualsNoCase(name.substr(name.size() - suffix.size()), suffix)) return false;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return Characters(middle).size() == 3;
}

// Recurses into subfolders and adds each folder name to shown. An error ends the listing of that
// folder without throwing and keeps the names already found.
void ListFolder(const fs::path& folder, const std::string& shown, std::vector<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // is_directory follows symlinks, so a link to a folder passes the first test; the is_symlink
    // check keeps the listing from descending into it.
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      ListFolder(entry.path(), shown + name + "/", out);
    } else if (entry.is_regular_file(type_ec) && MatchesTermPattern(name)) {
      out.push_back(GetTermName(shown + name));
    }
  }
}

}  // namespace

// Lengths in bytes must match first, then tolower is applied byte by byte, so multi-byte
// characters must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

TermLocation TermLocation::FromProcess() {
  TermLocation location;
  std::error_code ec;
  // When the read fails, ec takes the error and program_file stays empty. IniFile then gives
  // ".ini" and GetAppPath gives "/".
  location.program_file = fs::read_symlink("/proc/self/exe", ec);
  return location;
}

fs::path TermLocation::IniFile() const {
  if (!ini_file.empty()) return ini_file;
  fs::path path = program_file;
  // Example: /opt/app/server gives /opt/app/server.ini, and /opt/app/server.bin gives the same
  // path.
  if (path.has_extension()) {
    path.replace_extension(".ini");
  } else {
    path += ".ini";
  }
  return path;
}

fs::path TermLocation::WorkingFolder() const {
  if (!working_folder.empty()) return working_folder;
  std::error_code ec;
  // When the read fails, current_path returns an empty path, so ListTermNames then looks up a bare
  // relative "Data".
  return fs::current_path(ec);
}

// Strips the folders (either slash) and the last extension, then keeps the last three characters.
// The first two give the year digits and the third gives the term, so a base name ending in "142"
// gives "2014-2015学年第2学期". A control byte, or a part that does not parse, gives FileName plus
// kBadTermFileSuffix.
std::string GetTermName(const std::string& FileName) {
  const std::string failed = FileName + kBadTermFileSuffix;
  if (HasControl(FileName)) return failed;
  size_t slash = FileName.find_last_of("/\\");
  std::string_view name(FileName);
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  std::vector<std::string_view> characters = Characters(name);
  if (characters.empty()) return failed;
  // Fewer than three characters are kept as they are. With a single one, such as "5", that
  // character serves as both year and term, giving "205-206学年第5学期".
  if (characters.size() > 3) characters.erase(characters.begin(), characters.end() - 3);
  std::string year_text(characters[0]);
  if (characters.size() > 1) year_text += characters[1];
  std::optional<int> year = ParseInt(year_text);
  std::optional<int> term = ParseInt(characters.back());
  if (!year || !term) return failed;
  char text[128];
  std::snprintf(text, sizeof text, "20%d-20%d学年第%d学期", *year, *year + 1, *term);
  return text;
}

// The result always ends in '/', and an empty program path gives "/".
std::string GetAppPath(const TermLocation& location) {
  std::string folder = location.program_file.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// An exact name wins. Otherwise the first entry equal ignoring case wins, in directory order. With
// no match, or an unreadable parent, the exact path is returned anyway.
fs::path FindNoCase(const fs::path& parent, std::string_view name) {
  fs::path exact = parent / name;
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), name)) return it->path();
  }
  return exact;
}

fs::path DataFolder(const TermLocation& location) {
  return FindNoCase(location.program_file.parent_path(), "data");
}

std::vector<std::string> ListTermNames(const TermLocation& location) {
  std::vector<std::string> names;
  // This starts from the working folder with "Data", whereas DataFolder starts from the program's
  // folder with "data".
  fs::path data = FindNoCase(location.WorkingFolder(), "Data");
  std::error_code ec;
  if (!fs::is_directory(data, ec)) return names;
  // Entries are named like ./Data/sub/file. GetTermName keeps only the base name, but it checks
  // the whole text for control bytes.
  ListFolder(data, "./" + data.filename().string() + "/", names);
  return names;
}

// Counts characters by their non-continuation bytes. Control bytes become \xNN, so a message built
// from the name carries none of them raw.
std::string ShownName(std::string_view name) {
  constexpr std::size_t kMaxChars = 64;
  std::string shown;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(name[i]);
    // The test fires at the start of the 65th character, so exactly 64 characters are kept before
    // "...".
    if ((u & 0xC0) != 0x80 && chars++ == kMaxChars) return shown + "...";
    if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      shown += escaped;
    } else {
      shown += static_cast<char>(u);
    }
  }
  return shown;
}

// Picks characters 3, 4 and 13 of the term name, and skips any position past its end. For
// "2014-2015学年第2学期" these are 1, 4 and 2, giving prefix + "142" + suffix, which GetTermName maps
// back to the same term.
std::string TermFileName(std::string_view term_name) {
  std::vector<std::string_view> characters = Characters(term_name);
  std::string picked;
  for (size_t position : {3, 4, 13}) {
    if (position <= characters.size()) picked += characters[position - 1];
  }
  std::string file_name = std::string(kTermFilePrefix) + picked + kTermFileSuffix;
  // The ".." test covers the whole file name, prefix and suffix included, while the separator and
  // control tests cover only the picked characters.
  if (picked.find_first_of("/\\:") != std::string::npos || HasControl(picked) ||
      file_name.find("..") != std::string::npos) {
    std::string shown = ShownName(term_name);
    throw TermNameError("term name \"" + shown +
                        "\" does not name a term database file: it would put a path separator, "
                        "\"..\", a colon or a control character into the file name");
  }
  return file_name;
}

// Reads the INI file anew on every call. A negative ParseError, meaning the file could not be
// opened, gives the fallback; with a syntax error the keys that were read are still found.
std::string ReadSetting(const TermLocation& location, const std::string& section,
                        const std::string& key, const std::string& fallback) {
  INIReader reader(location.IniFile().string());
  if (reader.ParseError() < 0) return fallback;  // no file
  return reader.Get(section, key, fallback);
}

// When [DBCon] RemoteServer is set, the name becomes its value, a colon and the file name.
// Otherwise it is the local file in the program's data folder, matched ignoring case.
std::string TermDatabaseName(const TermLocation& location, const std::string& file_name) {
  std::string remote = ReadSetting(location, "DBCon", "RemoteServer", "");
  if (!remote.empty()) return remote + ":" + file_name;
  return FindNoCase(DataFolder(location), file_name).string();
}

}  // namespace brevant
