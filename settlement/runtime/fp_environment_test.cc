// The floating-point environment: rounding, the range check, the three fault kinds, and that the
// caller's x87 control word and flags come back as they were, whatever the caller had set.
#include "runtime/fp_environment.h"

#include <fenv.h>
#include <fpu_control.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>

#include "runtime/errors.h"

namespace tamsenpak {
namespace {

// Operands the compiler cannot fold, so every operation runs on the x87 unit at run time.
volatile long double g_zero = 0.0L;
volatile long double g_one = 1.0L;
volatile long double g_max = LDBL_MAX;

fpu_control_t ControlWord() {
  fpu_control_t cw;
  _FPU_GETCW(cw);
  return cw;
}

std::uint16_t X87Status() {
  std::uint16_t status;
  asm volatile("fnstsw %0" : "=a"(status));
  return status;
}

TEST(FpuScopeTest, RoundsToNearestWithTiesToEven) {
  struct Case {
    long double value;
    std::int64_t raw;
  };
  const Case cases[] = {
      {2.5L, 2},
      {3.5L, 4},
      {-2.5L, -2},
      {-3.5L, -4},
      {4.5L, 4},
      {13.5L, 14},
      {0.4L, 0},
      {0.6L, 1},
      {-0.6L, -1},
      {4990000.4L, 4990000},
      {4990000.735L, 4990001},
  };
  for (const Case& c : cases) {
    FpuScope fpu;
    EXPECT_EQ(fpu.Round(c.value + g_zero), c.raw) << static_cast<double>(c.value);
  }
}

TEST(FpuScopeTest, ChecksTheSigned64BitRange) {
  constexpr long double kTwo63 = 9223372036854775808.0L;
  FpuScope fpu;
  EXPECT_EQ(fpu.Round(kTwo63 - g_one), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(fpu.Round(-kTwo63 + g_zero), std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(fpu.Round(kTwo63 + g_zero), EInvalidOp);
  FpuScope again;
  EXPECT_THROW(again.Round(-kTwo63 - g_one), EInvalidOp);
}

TEST(FpuScopeTest, ReportsEachFaultAsItsOwnKind) {
  {
    FpuScope fpu;
    EXPECT_THROW(fpu.Round(g_one / g_zero * 10000), EZeroDivide);
  }
  {
    FpuScope fpu;  // 0/0 is an invalid operation, not a division by zero
    EXPECT_THROW(fpu.Round(g_zero / g_zero * 10000), EInvalidOp);
  }
  {
    FpuScope fpu;  // infinity times zero after a division by zero: the first fault counts
    EXPECT_THROW(fpu.Round(g_one / g_zero * g_zero), EZeroDivide);
  }
  {
    FpuScope fpu;
    EXPECT_THROW(fpu.Round(g_max * 2), EOverflow);
  }
}

TEST(FpuScopeTest, WorksInExtendedPrecisionToNearestWhateverTheCallerSet) {
  const fpu_control_t original = ControlWord();
  // Double precision and rounding toward zero: both would change the results below.
  const fpu_control_t hostile = (original & ~0x0F00) | _FPU_DOUBLE | _FPU_RC_ZERO;
  _FPU_SETCW(hostile);
  std::int64_t sum = 0, tie = 0, truncated = 0;
  {
    FpuScope fpu;
    volatile std::int64_t big = (std::int64_t{1} << 62) + 1;  // needs 63 significant bits
    sum = fpu.Round(static_cast<long double>(big) + g_zero);
    tie = fpu.Round(g_one * 2.5L);
    truncated = fpu.Round(g_one * 2.75L);
  }
  const fpu_control_t after = ControlWord();
  _FPU_SETCW(original);
  EXPECT_EQ(sum, (std::int64_t{1} << 62) + 1);
  EXPECT_EQ(tie, 2);
  EXPECT_EQ(truncated, 3);
  EXPECT_EQ(after, hostile);
}

TEST(FpuScopeTest, GivesBackTheCallersFlagsAfterAFault) {
  asm volatile("fnclex");
  volatile long double nan = g_zero / g_zero;  // the caller's own invalid operation, masked
  (void)nan;
  ASSERT_NE(X87Status() & fpu::kInvalid, 0);
  {
    FpuScope fpu;
    EXPECT_THROW(fpu.Round(g_one / g_zero), EZeroDivide);
  }
  const std::uint16_t status = X87Status();
  asm volatile("fnclex");
  EXPECT_NE(status & fpu::kInvalid, 0);     // the caller's flag is still there
  EXPECT_EQ(status & fpu::kZeroDivide, 0);  // ours is not
}

TEST(FpuScopeTest, LeavesNoFaultPendingForACallerThatTraps) {
  asm volatile("fnclex");
  const fpu_control_t original = ControlWord();
  feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
  const fpu_control_t trapping = ControlWord();
  bool thrown = false;
  {
    FpuScope fpu;
    try {
      fpu.Round(g_one / g_zero);
    } catch (const EZeroDivide&) {
      thrown = true;
    }
  }
  // With a fault left pending, the next x87 instruction would raise SIGFPE here.
  volatile long double after = g_one + g_one;
  const fpu_control_t control = ControlWord();
  const std::uint16_t status = X87Status();
  fedisableexcept(FE_ALL_EXCEPT);
  _FPU_SETCW(original);
  EXPECT_TRUE(thrown);
  EXPECT_EQ(after, 2.0L);
  EXPECT_EQ(control, trapping);
  EXPECT_EQ(status & fpu::kAllMasks, 0);
}

}  // namespace
}  // namespace tamsenpak
