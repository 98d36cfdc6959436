// The module list. Mapping and unmapping may happen on any thread, so it takes a lock.
#include "runtime/modules.h"

#include <mutex>

namespace tamsenpak {
namespace {

std::mutex g_modules_mutex;             // trivially destructible on this platform
TModuleInfo* g_first_module = nullptr;  // GUARDED_BY(g_modules_mutex)

}  // namespace

void RegisterModule(TModuleInfo* module) {
  std::lock_guard lock(g_modules_mutex);
  module->next = g_first_module;
  g_first_module = module;
}

void UnregisterModule(TModuleInfo* module) {
  std::lock_guard lock(g_modules_mutex);
  for (TModuleInfo** link = &g_first_module; *link != nullptr; link = &(*link)->next) {
    if (*link == module) {
      *link = module->next;
      module->next = nullptr;
      return;
    }
  }
}

bool IsModuleRegistered(const TModuleInfo* module) {
  std::lock_guard lock(g_modules_mutex);
  for (const TModuleInfo* m = g_first_module; m != nullptr; m = m->next) {
    if (m == module) return true;
  }
  return false;
}

}  // namespace tamsenpak
