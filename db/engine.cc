// Writes the private engine root and sets the environment; see engine.h.
#include "db/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace db {

namespace fs = std::filesystem;

namespace {

// Folder from which the character-set module files are copied into the private root's intl/
// folder.
constexpr const char* kIntlSource = "/usr/lib/x86_64-linux-gnu/firebird/3.0/intl";

// Rewritten on every successful preparation, so edits made to the root's firebird.conf by hand
// last only until the next start.
constexpr const char* kEngineConf =
    "# Written by the program at start; changes are overwritten.\n"
    "ServerMode = SuperClassic\n"
    "Providers = Remote, Engine12\n";

// Writes to a sibling file named with this process's id, then renames it over `target`. Readers
// therefore see either the old file or the whole new one, never a partial write. A failed flush
// throws before the rename, so the existing file stays as it was.
void WriteFileAtomically(const fs::path& target, const std::string& content) {
  fs::path temp = target;
  temp += ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, target);
}

// Compares sizes only: a target of the same size is kept as it is. A symlink at `target` fails the
// regular-file test, so it is recopied, and the rename replaces the link itself.
void CopyIfDifferent(const fs::path& source, const fs::path& target) {
  fs::path real_source = fs::canonical(source);  // real copies: the engine rejects symlinks
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(target, ec)) &&
      fs::file_size(target, ec) == fs::file_size(real_source)) {
    return;
  }
  fs::path temp = target;
  temp += ".tmp." + std::to_string(getpid());
  fs::copy_file(real_source, temp, fs::copy_options::overwrite_existing);
  fs::rename(temp, target);
}

// lstat rather than stat, so a symlink planted at `folder` fails the directory check instead of
// being followed.
void MakePrivateFolder(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create engine folder " + folder.string());
  }
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Someone else could plant an engine configuration here.
    throw std::runtime_error("engine folder " + folder.string() +
                             " is not a folder owned and writable only by this user");
  }
}

// Stays empty until a preparation succeeds completely; later calls compare against it.
fs::path& PreparedFolder() {
  static fs::path folder;
  return folder;
}

}  // namespace

fs::path DefaultEngineFolder() {
  return fs::temp_directory_path() / ("velkaro-firebird-" + std::to_string(geteuid()));
}

void PrepareEmbeddedEngine(const fs::path& requested) {
  // First, so that a process that goes on after a failure still shares the default lock
  // folder with every other engine on its files.
  unsetenv("FIREBIRD_LOCK");
  // Made absolute so that a relative request compares equal to the same folder requested later
  // from the same working directory.
  fs::path folder = requested.empty() ? DefaultEngineFolder() : fs::absolute(requested);
  fs::path& prepared = PreparedFolder();
  if (!prepared.empty()) {
    // A repeated call for the same root returns without rewriting anything.
    if (prepared == folder) return;
    throw std::logic_error("the embedded engine already runs from " + prepared.string());
  }
  MakePrivateFolder(folder);
  WriteFileAtomically(folder / "firebird.conf", kEngineConf);
  fs::create_directories(folder / "intl");
  for (const char* name : {"libfbintl.so", "fbintl.conf"}) {
    CopyIfDifferent(fs::path(kIntlSource) / name, folder / "intl" / name);
  }
  // Set only after every file is in place, so FIREBIRD never points at a half-written root.
  setenv("FIREBIRD", folder.c_str(), 1);
  // Recorded last: a call that throws earlier leaves this empty, and a later call may try again.
  prepared = folder;
}

}  // namespace db
