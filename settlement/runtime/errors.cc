// Out-of-line members of the runtime's error types, so that their type information lives in
// the library once and a client can catch them by type. No state.
#include "runtime/errors.h"

namespace tamsenpak {

Exception::~Exception() = default;
EMathError::~EMathError() = default;

EZeroDivide::EZeroDivide() : EMathError("Floating point division by zero") {}
EZeroDivide::~EZeroDivide() = default;

EInvalidOp::EInvalidOp() : EMathError("Invalid floating point operation") {}
EInvalidOp::~EInvalidOp() = default;

EOverflow::EOverflow() : EMathError("Floating point overflow") {}
EOverflow::~EOverflow() = default;

EClassNotFound::EClassNotFound(const std::string& name)
    : Exception("Class " + name + " not found") {}
EClassNotFound::~EClassNotFound() = default;

EFilerError::~EFilerError() = default;

}  // namespace tamsenpak
