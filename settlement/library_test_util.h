// Test helper: loads the built library with dlopen as a client program does and resolves its C
// entry points by name. One instance per test; not shared between threads.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tamsenpak.h"

namespace tamsenpak::testing {

class Library {
 public:
  Library() : handle_(dlopen(TAMSENPAK_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const { return dlsym(handle_, name); }

  template <class F>
  F* Get(const char* name) const {
    void* symbol = Symbol(name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F*>(symbol);
  }

 private:
  void* handle_;
};

}  // namespace tamsenpak::testing

// Resolves the C function `name` declared in tamsenpak.h from `library`.
#define TAMSENPAK_SYMBOL(library, name) (library).Get<decltype(::name)>(#name)
