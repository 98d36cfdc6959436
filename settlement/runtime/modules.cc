// The module list. Mapping and unmapping may happen on any thread, so it takes a lock.
#include "runtime/modules.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tamsenpak {
namespace {

std::mutex g_modules_mutex;
std::vector<const TModuleInfo*>& Modules() {  // GUARDED_BY(g_modules_mutex)
  static std::vector<const TModuleInfo*> modules;
  return modules;
}

}  // namespace

void RegisterModule(const TModuleInfo* module) {
  std::lock_guard lock(g_modules_mutex);
  Modules().push_back(module);
}

void UnregisterModule(const TModuleInfo* module) {
  std::lock_guard lock(g_modules_mutex);
  std::erase(Modules(), module);
}

bool IsModuleRegistered(const TModuleInfo* module) {
  std::lock_guard lock(g_modules_mutex);
  return std::find(Modules().begin(), Modules().end(), module) != Modules().end();
}

}  // namespace tamsenpak
