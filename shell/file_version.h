// The four-part file version carried inside a program file. The build puts a
// small record into the ELF section ".velkaro.version" (see
// version_record.h); ReadFileVersion finds it in the file on disk, so the
// version is readable from the file alone, as an administrator would check it.
#ifndef VELKARO_SHELL_FILE_VERSION_H_
#define VELKARO_SHELL_FILE_VERSION_H_

#include <cstdint>
#include <optional>
#include <string>

namespace shell {

struct FileVersion {
  std::uint16_t major = 0, minor = 0, release = 0, build = 0;
  std::string ToString() const;
};

// The version record of the ELF file at path, or nullopt when the file has
// none (or cannot be read).
std::optional<FileVersion> ReadFileVersion(const std::string& path);
// The running program's file (/proc/self/exe).
std::string RunningProgramPath();

}  // namespace shell

#endif  // VELKARO_SHELL_FILE_VERSION_H_
