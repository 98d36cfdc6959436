// The host runtime's list of loaded modules: each library adds itself when the system maps it
// and removes itself when it is unmapped. Guarded by its own lock.
#pragma once

namespace tamsenpak {

// One module; linked into the list while registered. The list owns nothing and has no
// destructor, so it outlives every unmapping, whatever order the exit handlers run in.
struct TModuleInfo {
  const char* name;
  TModuleInfo* next = nullptr;
};

void RegisterModule(TModuleInfo* module);
void UnregisterModule(TModuleInfo* module);
bool IsModuleRegistered(const TModuleInfo* module);

}  // namespace tamsenpak
