// The host runtime's list of loaded modules: each library adds itself when the system maps it
// and removes itself when it is unmapped. Guarded by its own lock.
#pragma once

#include <cstddef>

namespace tamsenpak {

struct TModuleInfo {
  const char* name;
};

void RegisterModule(const TModuleInfo* module);
void UnregisterModule(const TModuleInfo* module);
bool IsModuleRegistered(const TModuleInfo* module);

}  // namespace tamsenpak
