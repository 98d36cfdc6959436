// The floating-point environment of the host runtime: 80-bit extended x87 arithmetic, rounding
// to nearest with ties to even, and division by zero, invalid operation and overflow reported as
// EZeroDivide, EInvalidOp and EOverflow. The x87 state is per thread; an FpuScope changes only
// the calling thread's state and gives it back as it found it.
#pragma once

#if !defined(__x86_64__)
#error "The settlement arithmetic needs the x87 80-bit extended format of x86-64."
#endif

#include <cstdint>

namespace tamsenpak {

namespace fpu {
// Control word: every exception masked (faults are read from the status flags), 64-bit
// significand, round to nearest.
inline constexpr std::uint16_t kWorkingControl = 0x037F;
inline constexpr std::uint16_t kInvalid = 0x01;
inline constexpr std::uint16_t kZeroDivide = 0x04;
inline constexpr std::uint16_t kOverflow = 0x08;
inline constexpr std::uint16_t kFaults = kInvalid | kZeroDivide | kOverflow;
inline constexpr std::uint16_t kAllFlags = 0x3F;

// Throws the error of the first fault among `status`'s flags. A division by zero yields an
// infinity that later steps may turn into an invalid operation, and an overflow one that the
// final rounding turns into one, so the order of precedence is zero-divide, overflow, invalid.
[[noreturn]] void RaiseFault(std::uint16_t status);
}  // namespace fpu

// Sets the working x87 environment for its lifetime and restores the caller's control word and
// exception flags when it ends, also when an error leaves the scope. Cheap when the caller's
// state is the usual one (working control word, no flags raised).
class FpuScope {
 public:
  FpuScope() noexcept {
    asm volatile("fnstcw %0" : "=m"(saved_control_));
    asm volatile("fnstsw %0" : "=a"(saved_status_));
    if (saved_status_ & fpu::kAllFlags) [[unlikely]] {
      // fnstenv also masks every exception, so nothing the caller left pending can fire here.
      asm volatile("fnstenv %0\n\tfnclex" : "=m"(saved_env_) : : "memory");
    }
    if (saved_control_ != fpu::kWorkingControl) [[unlikely]] {
      asm volatile("fldcw %0" : : "m"(fpu::kWorkingControl) : "memory");
    }
  }

  ~FpuScope() {
    if (saved_status_ & fpu::kAllFlags) [[unlikely]] {
      RestoreEnvironment();
      return;
    }
    // Clear our flags before the caller's control word can unmask any of them.
    asm volatile("fnclex" : : : "memory");
    if (saved_control_ != fpu::kWorkingControl) [[unlikely]] {
      asm volatile("fldcw %0" : : "m"(saved_control_) : "memory");
    }
  }

  FpuScope(const FpuScope&) = delete;
  FpuScope& operator=(const FpuScope&) = delete;

 private:
  struct Environment {  // The 28-byte x87 environment as fnstenv stores it.
    std::uint32_t control, status, tag, ip, cs, dp, ds;
  };
  void RestoreEnvironment();

  std::uint16_t saved_control_;
  std::uint16_t saved_status_;
  Environment saved_env_;
};

// Rounds an extended value to the nearest integer, ties to even, and checks it against the
// signed 64-bit range. Throws the error of the first fault raised since the scope began
// (by this value's computation); a value out of range is an invalid operation.
// REQUIRES: an FpuScope is active on this thread.
inline std::int64_t RoundToRaw(long double value) {
  std::int64_t result;
  std::uint16_t status;
  asm volatile("fistpll %0\n\tfnstsw %1" : "=m"(result), "=a"(status) : "t"(value) : "st");
  if (status & fpu::kFaults) [[unlikely]] fpu::RaiseFault(status);
  return result;
}

}  // namespace tamsenpak
