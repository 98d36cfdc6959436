// Layout of the version record a program carries in ".velkaro.version".
// A program defines one with VELKARO_VERSION_RECORD(major, minor, release, build).
#ifndef VELKARO_SHELL_VERSION_RECORD_H_
#define VELKARO_SHELL_VERSION_RECORD_H_

#include <cstdint>

namespace shell {

struct VersionRecord {
  char magic[8];  // "VKVER01"
  std::uint16_t file_version[4];
};

}  // namespace shell

#define VELKARO_VERSION_RECORD(a, b, c, d)                                          \
  extern "C" __attribute__((section(".velkaro.version"), used, aligned(8)))         \
  const ::shell::VersionRecord velkaro_version_record = {{'V', 'K', 'V', 'E', 'R', \
                                                          '0', '1', 0},             \
                                                         {a, b, c, d}}

#endif  // VELKARO_SHELL_VERSION_RECORD_H_
