// The process-wide class registry of the host runtime: classes are registered and withdrawn as
// lists and found by name, without regard to ASCII letter case. Every operation takes the
// registry's own lock, so lookups may run on any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "runtime/export.h"
#include "runtime/persistent.h"

namespace tamsenpak {

// Registers each class under its name. A class already registered is skipped; a name held by a
// different class throws EFilerError and leaves the classes before it registered. Each class
// must derive from TPersistent (EFilerError otherwise).
TAMSENPAK_API void RegisterClasses(std::span<const TPersistentClass> classes);
inline void RegisterClasses(std::initializer_list<TPersistentClass> classes) {
  RegisterClasses(std::span<const TPersistentClass>(classes.begin(), classes.size()));
}

// Withdraws each class that is registered; the others are ignored.
TAMSENPAK_API void UnRegisterClasses(std::span<const TPersistentClass> classes);
inline void UnRegisterClasses(std::initializer_list<TPersistentClass> classes) {
  UnRegisterClasses(std::span<const TPersistentClass>(classes.begin(), classes.size()));
}

// The registered class named `name`, or null.
TAMSENPAK_API TPersistentClass GetClass(std::string_view name);

// As GetClass, but throws EClassNotFound for a name that is not registered.
TAMSENPAK_API TPersistentClass FindClass(std::string_view name);

}  // namespace tamsenpak
