// Internal helpers of the database layer around the Firebird OO interface: the master
// interface, a status wrapper that throws, and the translation of Firebird failures into
// db::Error. Every function is safe to call from any thread once the engine is prepared.
#pragma once

#include <firebird/Interface.h>

#include <string>

#include "db/error.h"

namespace db::internal {

Firebird::IMaster* Master();
Firebird::IUtil* Util();

// A status that throws Firebird::FbException on error; disposes its IStatus when destroyed.
class Status {
 public:
  Status() : status_(Master()->getStatus()), wrapper_(status_) {}
  ~Status() { status_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  Firebird::ThrowStatusWrapper* operator&() { return &wrapper_; }
  Firebird::ThrowStatusWrapper* get() { return &wrapper_; }

 private:
  Firebird::IStatus* status_;
  Firebird::ThrowStatusWrapper wrapper_;
};

// Builds the db::Error for a failed Firebird call; `context` leads the message when not empty.
Error ToError(const Firebird::FbException& e, const std::string& context = "");

// Runs `f`, turning a Firebird failure into db::Error.
template <typename F>
auto Call(F&& f, const char* context = "") -> decltype(f()) {
  try {
    return f();
  } catch (const Firebird::FbException& e) {
    throw ToError(e, context);
  }
}

// Releases a reference-counted Firebird object when it leaves scope.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  void reset(T* p = nullptr) {
    if (p_) p_->release();
    p_ = p;
  }
  T* release_ownership() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace db::internal
