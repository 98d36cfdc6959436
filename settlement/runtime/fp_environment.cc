// Slow paths of the floating-point environment. Per-thread x87 state only.
#include "runtime/fp_environment.h"

#include "runtime/errors.h"

namespace tamsenpak {
namespace {

struct Environment {  // The 28-byte x87 environment as fnstenv stores it.
  std::uint32_t control, status, tag, ip, cs, dp, ds;
};

}  // namespace

void FpuScope::CheckFaults() {
  std::uint16_t status;
  asm volatile("fnstsw %0" : "=a"(status));
  if ((status & fpu::kFaults) == 0) return;  // the most negative value itself
  Restore();
  restored_ = true;
  if (status & fpu::kZeroDivide) throw EZeroDivide();
  if (status & fpu::kOverflow) throw EOverflow();
  throw EInvalidOp();
}

void FpuScope::Restore() {
  // Keep the current stack tags and top; give back the caller's control word and flags. fnstenv
  // masks every exception, so nothing pending can fire before fldenv.
  Environment current;
  asm volatile("fnstenv %0" : "=m"(current) : : "memory");
  current.control = (current.control & ~0xFFFFu) | saved_control_;
  current.status = (current.status & ~0xFFu) | (saved_status_ & 0xFFu);
  asm volatile("fldenv %0" : : "m"(current) : "memory");
}

}  // namespace tamsenpak
