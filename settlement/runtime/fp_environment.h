// The floating-point environment of the host runtime: 80-bit extended x87 arithmetic, rounding
// to nearest with ties to even, and division by zero, invalid operation and overflow reported as
// EZeroDivide, EInvalidOp and EOverflow. The x87 state is per thread; an FpuScope changes only
// the calling thread's state and gives it back as it found it.
#pragma once

#if !defined(__x86_64__)
#error "The settlement arithmetic needs the x87 80-bit extended format of x86-64."
#endif

#include <cstdint>
#include <limits>

namespace tamsenpak {

namespace fpu {
// Control word: every exception masked (faults are read from the status flags), 64-bit
// significand, round to nearest.
inline constexpr std::uint16_t kWorkingControl = 0x037F;
inline constexpr std::uint16_t kInvalid = 0x01;
inline constexpr std::uint16_t kZeroDivide = 0x04;
inline constexpr std::uint16_t kOverflow = 0x08;
inline constexpr std::uint16_t kFaults = kInvalid | kZeroDivide | kOverflow;
inline constexpr std::uint16_t kAllMasks = 0x3F;
}  // namespace fpu

// Sets the working x87 environment for its lifetime and gives the caller back its control word
// and its exception flags, also when a fault ends the computation. The one trace it may leave is
// the inexact flag, raised the way any rounding computation raises it, and only while the
// caller masks it; a caller that unmasks any exception gets its flags back exactly.
//
// Cheap in the usual case (working control word, no fault flags raised): the flags are not read
// after every step, because reading or clearing them waits for the whole x87 pipeline. A fault is
// caught instead by its result: every fault in a formula that divides only its first operand by
// a variable leaves an infinity or a NaN, which cannot round into range.
class FpuScope {
 public:
  FpuScope() noexcept {
    asm volatile("fnstcw %0" : "=m"(saved_control_));
    asm volatile("fnstsw %0" : "=a"(saved_status_));
    if (saved_status_ & fpu::kFaults) [[unlikely]] {
      // Start from clear flags so that a fault seen later is ours.
      asm volatile("fnclex" : : : "memory");
    }
    if (saved_control_ != fpu::kWorkingControl) [[unlikely]] {
      asm volatile("fldcw %0" : : "m"(fpu::kWorkingControl) : "memory");
    }
  }

  ~FpuScope() {
    if (restored_) return;
    if (NeedsExactRestore()) [[unlikely]] {
      Restore();
    } else if (saved_control_ != fpu::kWorkingControl) [[unlikely]] {
      asm volatile("fldcw %0" : : "m"(saved_control_) : "memory");
    }
  }

  FpuScope(const FpuScope&) = delete;
  FpuScope& operator=(const FpuScope&) = delete;

  // Rounds an extended value to the nearest integer, ties to even, and checks it against the
  // signed 64-bit range. On a fault raised while computing it, gives the caller's environment
  // back and throws EZeroDivide, EOverflow or EInvalidOp (a value out of range is an invalid
  // operation). A division by zero yields an infinity that later steps may turn into an invalid
  // operation, and an overflow one that the rounding turns into one, so that is the order of
  // precedence.
  // REQUIRES: a fault in computing `value` leaves it infinite, NaN or out of range.
  std::int64_t Round(long double value) {
    std::int64_t result;
    asm volatile("fistpll %0" : "=m"(result) : "t"(value) : "st");
    // A failed conversion stores the most negative value; only then are the flags read.
    if (result == std::numeric_limits<std::int64_t>::min()) [[unlikely]]
      CheckFaults();
    return result;
  }

 private:
  bool NeedsExactRestore() const {
    return (saved_status_ & fpu::kFaults) != 0 ||
           (saved_control_ & fpu::kAllMasks) != fpu::kAllMasks;
  }
  void CheckFaults();
  void Restore();

  std::uint16_t saved_control_;
  std::uint16_t saved_status_;
  bool restored_ = false;
};

}  // namespace tamsenpak
