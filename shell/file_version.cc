// Finds the version record in an ELF64 file by section name.
#include "shell/file_version.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <unistd.h>

#include <vector>

#include "shell/version_record.h"

namespace shell {
namespace {

// True only when all n bytes were read at offset; a short read or a failed stream gives false.
bool ReadAt(std::ifstream& in, std::uint64_t offset, void* buf, std::size_t n) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

}  // namespace

std::string FileVersion::ToString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) +
         "." + std::to_string(build);
}

std::optional<FileVersion> ReadFileVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in || !ReadAt(in, 0, &eh, sizeof eh)) return std::nullopt;
  // The entry-size check makes one bulk read into Elf64_Shdr structs match the file's layout. The
  // shstrndx check keeps the name-table index inside the vector.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return std::nullopt;
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  // Caps the name table at 1 << 20 = 1048576 bytes before allocating it.
  if (names.sh_size > (1u << 20)) return std::nullopt;
  std::string table(names.sh_size, '\0');
  if (!ReadAt(in, names.sh_offset, table.data(), table.size())) return std::nullopt;
  for (const auto& s : sections) {
    // c_str adds a terminator after the table, so a name running to its end still stops there.
    // Offsets outside the table are skipped.
    if (s.sh_name >= table.size() || std::strcmp(table.c_str() + s.sh_name, ".velkaro.version"))
      continue;
    VersionRecord record{};
    // The first section with this name decides: if it is too small or has the wrong magic, the
    // result is nullopt, and later sections are not examined.
    if (s.sh_size < sizeof record || !ReadAt(in, s.sh_offset, &record, sizeof record))
      return std::nullopt;
    if (std::memcmp(record.magic, "VKVER01", 8) != 0) return std::nullopt;
    return FileVersion{record.file_version[0], record.file_version[1], record.file_version[2],
                       record.file_version[3]};
  }
  return std::nullopt;
}

// readlink does not add a terminator, so n bytes are copied. A failure, or an empty result, gives
// an empty string.
std::string RunningProgramPath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace shell
