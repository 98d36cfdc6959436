// The library's main unit: its entry points, the unit table they walk, the version note that
// travels inside the file, and the entry routine run when the system maps the library. The entry
// points run on the loading thread; nothing here is touched by computations.
#include "package.h"

#include <cstdint>
#include <iterator>

#include "Ut0JSFK.h"
#include "Ut0JSFKConcrete.h"
#include "runtime/format.h"
#include "runtime/modules.h"

#define TAMSENPAK_C_API extern "C" TAMSENPAK_API

namespace tamsenpak {
namespace {

// ELF note "Tamsenpak" of type 1: file version and product version, each NUL-padded to 16 bytes,
// so that the versions can be read from the file without loading it.
struct VersionNote {
  std::uint32_t name_size;
  std::uint32_t desc_size;
  std::uint32_t type;
  char name[12];
  char file_version[16];
  char product_version[16];
};
static_assert(sizeof(VersionNote) == 12 + 12 + 32);

[[gnu::used, gnu::section(".note.tamsenpak.version"),
  gnu::aligned(4)]] constexpr VersionNote kVersionNote = {
    10, 32, 1, "Tamsenpak", TAMSENPAK_FILE_VERSION, TAMSENPAK_PRODUCT_VERSION};

void RuntimeInitialization() { LoadDecimalSeparatorFromLocale(); }

const TamsenpakUnitEntry kUnits[] = {
    {"Runtime", RuntimeInitialization, nullptr},
    {"Ut0JSFK", Ut0JSFKInitialization, Ut0JSFKFinalization},
    {"Ut0JSFKConcrete", Ut0JSFKConcreteInitialization, Ut0JSFKConcreteFinalization},
};

const char* const kTypeNames[] = {"TMoneyField", "TCashOfBack",  "TCashJS",          "TJSFK",
                                  "TTJSFKClass", "TJSFKPEMO142", "TJSFKRATU142",     "TJSFKBEGO142",
                                  "TJSFKXCP",    "TJSFKVIKA142", "TContractNameCode"};
const char* const kContains[] = {"Tamsenpak", "Ut0JSFK", "Startup", "Ut0JSFKConcrete"};
const char* const kRequires[] = {"libstdc++.so.6"};

const TamsenpakPackageInfo kPackageInfo = {
    std::size(kUnits),    kUnits,    std::size(kTypeNames), kTypeNames,
    std::size(kContains), kContains, std::size(kRequires),  kRequires};

TModuleInfo g_module = {"Tamsenpak"};

// Entry routine: the module joins the runtime's list when mapped and leaves it when unmapped.
[[gnu::constructor]] void AttachModule() { RegisterModule(&g_module); }
[[gnu::destructor]] void DetachModule() { UnregisterModule(&g_module); }

}  // namespace

void PackageLoad() {
  std::size_t done = 0;
  try {
    for (; done < std::size(kUnits); ++done) {
      if (kUnits[done].initialization != nullptr) kUnits[done].initialization();
    }
  } catch (...) {
    // Undo what started, so that the library is as before and a later load can retry.
    while (done-- > 0) {
      if (kUnits[done].finalization != nullptr) kUnits[done].finalization();
    }
    throw;
  }
}

void PackageUnload() {
  for (std::size_t i = std::size(kUnits); i-- > 0;) {
    if (kUnits[i].finalization != nullptr) kUnits[i].finalization();
  }
}

const TamsenpakPackageInfo* GetPackageInfoTable() { return &kPackageInfo; }

}  // namespace tamsenpak

TAMSENPAK_C_API void Initialize(void) { tamsenpak::PackageLoad(); }
TAMSENPAK_C_API void Finalize(void) { tamsenpak::PackageUnload(); }
TAMSENPAK_C_API const TamsenpakPackageInfo* GetPackageInfoTable(void) {
  return tamsenpak::GetPackageInfoTable();
}
TAMSENPAK_C_API const char* TamsenpakFileVersion(void) {
  return tamsenpak::kVersionNote.file_version;
}
TAMSENPAK_C_API const char* TamsenpakProductVersion(void) {
  return tamsenpak::kVersionNote.product_version;
}
