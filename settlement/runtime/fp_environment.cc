// Slow paths of the floating-point environment. Per-thread x87 state only.
#include "runtime/fp_environment.h"

#include "runtime/errors.h"

namespace tamsenpak {

void fpu::RaiseFault(std::uint16_t status) {
  if (status & kZeroDivide) throw EZeroDivide();
  if (status & kOverflow) throw EOverflow();
  throw EInvalidOp();
}

void FpuScope::RestoreEnvironment() {
  // Keep the current stack tags and top; give back the caller's control word and its flags.
  Environment current;
  asm volatile("fnstenv %0" : "=m"(current) : : "memory");
  current.control = saved_env_.control;
  current.status = (current.status & ~0xFFu) | (saved_env_.status & 0xFFu);
  asm volatile("fldenv %0" : : "m"(current) : "memory");
}

}  // namespace tamsenpak
