// Term databases: the file name rule, term names, where term databases are listed and where
// a chosen one is opened.
//
// A term database file is "QUARTZMEADOW" + YY + T + ".fdb"; its term name is made by
// "20%d-20%d学年第%d学期" from YY, YY + 1 and T. Term databases are listed from the folder
// "Data" under the current working folder and opened from the folder "data" beside the
// program, or from the database server named by the setting "RemoteServer" (section "DBCon"
// of the configuration file). On Linux both folder names, and the file name in the data
// folder, are matched without regard to letter case, so that one folder serves both.
//
// Threads: every function keeps no state. The listing reads the process-wide working folder;
// the configuration file is read anew on every call and never written.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// Where the program, its configuration file and the working folder are. Tests point these at
// temporary folders; the server uses FromProcess().
struct TermLocation {
  std::filesystem::path program_file;    // the running program file
  std::filesystem::path working_folder;  // empty: the process's current folder at each call
  std::filesystem::path ini_file;        // empty: program_file with its extension ".ini"

  // program_file from /proc/self/exe, the other two empty.
  static TermLocation FromProcess();
  std::filesystem::path IniFile() const;
  std::filesystem::path WorkingFolder() const;
};

// A term name that would change what the database path does (a path separator, "..", a
// colon or a control character in the file name). Nothing has been opened or changed.
class TermNameError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr const char* kTermFilePrefix = "QUARTZMEADOW";
inline constexpr const char* kTermFileSuffix = ".fdb";
inline constexpr const char* kBadTermFileSuffix = "-学期库文件名不符合规范！";

// The term name for the file name `FileName` (a path or a bare name), or `FileName` followed
// by "-学期库文件名不符合规范！" when its last three characters before the extension are not
// two and one decimal integers, or it holds a control character. Never throws.
std::string GetTermName(const std::string& FileName);

// ASCII letters compared without regard to case; other bytes exactly.
bool EqualsNoCase(std::string_view a, std::string_view b);

// A client's name for an error text: control characters as \xNN, and at most
// 64 characters, with "..." when cut.
std::string ShownName(std::string_view name);

// The folder of the program file, ending in "/".
std::string GetAppPath(const TermLocation& location = TermLocation::FromProcess());

// The term names of every file matching "QUARTZMEADOW???.fdb" (any case, each ? one
// character) under "Data" of the working folder and its subfolders, depth first, in the
// order the file system lists them; a subfolder's files come where the subfolder is met.
// Paths go to GetTermName as the search yields them ("./Data/sub/QUARTZMEADOW142.fdb").
// Duplicates are kept. No "Data" folder gives an empty list.
std::vector<std::string> ListTermNames(const TermLocation& location);

// "QUARTZMEADOW" + characters 3, 4 and 13 of `term_name` (counted from 1, in Unicode
// characters; a position past the end gives nothing) + ".fdb". Not otherwise validated.
// Throws TermNameError when the result would hold "/", "\", ":", a control character or "..".
std::string TermFileName(std::string_view term_name);

// The name to attach for the term file `file_name`: with "RemoteServer" empty, the file in
// the data folder beside the program (folder and file matched without regard to case when
// no exact match exists); otherwise RemoteServer + ":" + file_name. Reads the configuration
// file on every call.
std::string TermDatabaseName(const TermLocation& location, const std::string& file_name);

// A value of the configuration file, or `fallback` when the file or key is missing.
std::string ReadSetting(const TermLocation& location, const std::string& section,
                        const std::string& key, const std::string& fallback);

// `parent`/`name` when it exists; otherwise the entry of `parent` whose name equals `name`
// without regard to ASCII case; otherwise `parent`/`name`.
std::filesystem::path FindNoCase(const std::filesystem::path& parent, std::string_view name);

// The data folder beside the program ("data", any case).
std::filesystem::path DataFolder(const TermLocation& location);

}  // namespace brevant
