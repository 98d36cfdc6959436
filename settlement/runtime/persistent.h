// The persistent-object base class of the host runtime and the class descriptors ("class
// references") that the class registry holds. Descriptors are immutable statics; objects are
// used by one thread at a time.
#pragma once

#include <string_view>

#include "runtime/export.h"

namespace tamsenpak {

// Describes one class: its name and its parent. A class reference is a pointer to one of these.
struct TClassInfo {
  const char* name;
  const TClassInfo* parent;
};

using TClass = const TClassInfo*;
using TPersistentClass = TClass;

// True when `cls` is `ancestor` or derives from it. REQUIRES: both non-null.
TAMSENPAK_API bool InheritsFrom(TClass cls, TClass ancestor);

class TFiler;  // The runtime has no streaming; DefineProperties gets no filer here.

class TAMSENPAK_API TPersistent {
 public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = default;
  TPersistent& operator=(const TPersistent&) = default;
  virtual ~TPersistent();

  static TClass StaticClass();
  virtual TClass ClassType() const;
  std::string_view ClassName() const { return ClassType()->name; }

  // Copies `source` into this object through source->AssignTo. Throws EConvertError-like
  // Exception when neither side knows how.
  virtual void Assign(const TPersistent* source);

 protected:
  virtual void AssignTo(TPersistent* dest) const;
  virtual void DefineProperties(TFiler* filer);
};

}  // namespace tamsenpak
