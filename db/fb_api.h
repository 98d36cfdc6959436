// Internal helpers of the database layer around the Firebird OO interface: the master
// interface, a status wrapper that throws, the translation of Firebird failures into
// db::Error, and calls bounded by their connection's call timeout. Every function is safe to
// call from any thread once the engine is prepared.
#pragma once

#include <firebird/Interface.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

#include "db/error.h"
#include "db/watchdog.h"

namespace db {
class Connection;
}  // namespace db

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

// The error of a call that overran `timeout` and was cancelled.
Error TimeoutError(std::chrono::seconds timeout, const std::string& context, long gds_code,
                   bool connection_usable);

// One blocking call on a connection, bounded by its call timeout (see watchdog.h). Calls made
// within it on the same connection and thread (blob reads of a batch fetch) share its bound.
// A failure that leaves the connection unusable marks it lost (Connection::Lost()). Used on
// the connection's thread only.
class Watch {
 public:
  explicit Watch(Connection& connection);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // After the call returned: throws the timeout error when the connection was aborted under
  // it, which then is lost whatever the call answered.
  void Done(const char* context);
  // After a call whose success must stand (a commit): marks the connection lost when it was
  // aborted under the call, without throwing.
  void Settle();
  // After the call failed: the error to throw, naming the timeout when it was cancelled.
  Error Failed(const Firebird::FbException& e, const char* context);

 private:
  CallGuard::Stage Finish();

  Connection& connection_;
  Watch* enclosing_;           // the innermost watch on this thread before this one
  const Watch* bound_ = this;  // the watch whose guard bounds this call
  std::optional<CallGuard> guard_;
};

// Runs `f`, a blocking call on `connection`, under a Watch; a Firebird failure becomes
// db::Error.
template <typename F>
auto CallOn(Connection& connection, F&& f, const char* context = "") -> decltype(f()) {
  Watch watch(connection);
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      watch.Done(context);
    } else {
      auto result = f();
      try {
        watch.Done(context);
      } catch (...) {
        // The connection was aborted as the call returned: what it made is of no use.
        using R = decltype(result);
        if constexpr (std::is_pointer_v<R> &&
                      std::is_base_of_v<Firebird::IReferenceCounted, std::remove_pointer_t<R>>) {
          if (result) result->release();
        }
        throw;
      }
      return result;
    }
  } catch (const Firebird::FbException& e) {
    throw watch.Failed(e, context);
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
