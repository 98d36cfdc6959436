// Error types of the host runtime. Floating-point faults of a settlement computation reach the
// caller as one of EZeroDivide, EInvalidOp or EOverflow; registry misuse as EClassNotFound or
// EFilerError. Exceptions are plain values and may cross threads.
#pragma once

#include <stdexcept>
#include <string>

#include "runtime/export.h"

namespace tamsenpak {

class TAMSENPAK_API Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Exception() override;
};

// A fault of the floating-point environment. The three derived kinds are distinct so that a
// caller can tell which one stopped a computation.
class TAMSENPAK_API EMathError : public Exception {
 public:
  using Exception::Exception;
  ~EMathError() override;
};

class TAMSENPAK_API EZeroDivide : public EMathError {
 public:
  EZeroDivide();
  ~EZeroDivide() override;
};

class TAMSENPAK_API EInvalidOp : public EMathError {
 public:
  EInvalidOp();
  ~EInvalidOp() override;
};

class TAMSENPAK_API EOverflow : public EMathError {
 public:
  EOverflow();
  ~EOverflow() override;
};

// A class name that the registry does not hold (FindClass).
class TAMSENPAK_API EClassNotFound : public Exception {
 public:
  explicit EClassNotFound(const std::string& name);
  ~EClassNotFound() override;
};

// A registration that the registry refuses (another class already holds the name).
class TAMSENPAK_API EFilerError : public Exception {
 public:
  using Exception::Exception;
  ~EFilerError() override;
};

}  // namespace tamsenpak
