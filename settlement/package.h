// The library frame for C++ clients: the qualified names of the entry points that a loading
// host calls. Call them on the thread that loads and unloads the library.
#pragma once

#include "runtime/export.h"
#include "tamsenpak.h"

namespace tamsenpak {

// The same operations as Initialize, Finalize and GetPackageInfoTable.
TAMSENPAK_API void PackageLoad();
TAMSENPAK_API void PackageUnload();
TAMSENPAK_API const TamsenpakPackageInfo* GetPackageInfoTable();

}  // namespace tamsenpak
