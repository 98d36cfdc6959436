// Process-wide class registry. A handful of classes, so a vector searched in order is enough;
// a shared mutex lets lookups run while nothing registers.
#include "runtime/class_registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/errors.h"

namespace tamsenpak {
namespace {

// The single registry of the process; classes keeps registration order and holds each class
// pointer at most once.
struct Registry {
  std::shared_mutex mutex;
  std::vector<TPersistentClass> classes;  // GUARDED_BY(mutex)
};

// A function-local static, so the registry is built on first use, with thread-safe initialisation,
// before any unit initialiser registers classes.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Letter case is ignored for ASCII A to Z only: "TJSFK" equals "tjsfk", but any other byte, such
// as part of a UTF-8 letter, must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The caller must hold the registry mutex, shared or exclusive; the first class whose name matches
// is returned.
TPersistentClass FindLocked(const Registry& registry, std::string_view name) {
  for (TPersistentClass cls : registry.classes) {
    if (SameName(cls->name, name)) return cls;
  }
  return nullptr;
}

}  // namespace

// Classes are checked and added one by one under a single exclusive lock, so a throw partway
// leaves the earlier ones registered.
void RegisterClasses(std::span<const TPersistentClass> classes) {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  for (TPersistentClass cls : classes) {
    if (cls == nullptr || !InheritsFrom(cls, TPersistent::StaticClass())) {
      throw EFilerError("Only classes derived from TPersistent can be registered");
    }
    // The lookup is by name, so a different class whose name differs only in case is a clash,
    // while the same pointer is skipped.
    const TPersistentClass held = FindLocked(registry, cls->name);
    if (held == cls) continue;
    if (held != nullptr) {
      throw EFilerError("A class named " + std::string(cls->name) + " already exists");
    }
    registry.classes.push_back(cls);
  }
}

void UnRegisterClasses(std::span<const TPersistentClass> classes) {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  for (TPersistentClass cls : classes) {
    // Removal is by pointer, so a class that shares a name with a registered one but was never
    // registered removes nothing.
    std::erase(registry.classes, cls);
  }
}

TPersistentClass GetClass(std::string_view name) {
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  return FindLocked(registry, name);
}

TPersistentClass FindClass(std::string_view name) {
  TPersistentClass cls = GetClass(name);
  if (cls == nullptr) throw EClassNotFound(std::string(name));
  return cls;
}

}  // namespace tamsenpak
