// The persistent-object base class. No shared state.
#include "runtime/persistent.h"

#include <string>

#include "runtime/errors.h"

namespace tamsenpak {
namespace {
const TClassInfo kPersistentClass{"TPersistent", nullptr};
}  // namespace

// Walks the parent chain from cls up to the root, whose parent is null. It compares descriptor
// addresses, not names.
bool InheritsFrom(TClass cls, TClass ancestor) {
  for (; cls != nullptr; cls = cls->parent) {
    if (cls == ancestor) return true;
  }
  return false;
}

TPersistent::~TPersistent() = default;

TClass TPersistent::StaticClass() { return &kPersistentClass; }
TClass TPersistent::ClassType() const { return &kPersistentClass; }

namespace {
[[noreturn]] void AssignError(const TPersistent* source, const TPersistent* dest) {
  const std::string from = source != nullptr ? std::string(source->ClassName()) : "nil";
  throw Exception("Cannot assign a " + from + " to a " + std::string(dest->ClassName()));
}
}  // namespace

// A null source throws at once, with "nil" as the source name. Otherwise the source decides
// through its AssignTo, whose base version always throws, naming both classes.
void TPersistent::Assign(const TPersistent* source) {
  if (source == nullptr) AssignError(nullptr, this);
  source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* dest) const { AssignError(this, dest); }

void TPersistent::DefineProperties(TFiler*) {}

}  // namespace tamsenpak
