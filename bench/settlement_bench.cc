// Settlement throughput: JSCash followed by JSCashOfBack, per contract kind, on one core,
// through the built library as a client uses it. The baseline runs the same formulas in plain
// double arithmetic with snprintf for the memo and no fault checks or floating-point
// environment: what a straightforward implementation would cost. Single-threaded.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Ut0JSFKConcrete.h"
#include "package.h"
#include "runtime/class_registry.h"

namespace {

using tamsenpak::Currency;
using tamsenpak::TMoneyField;

// The benchmarks walk through this many prepared inputs and objects, wrapping back to the first
// after the 64th iteration.
constexpr int kInputs = 64;

// Varied inputs that take every branch of the kinds: tier steps, bonuses, rebates, no rebate.
TMoneyField Input(int i) {
  TMoneyField f;
  f.FWSCode = "W" + std::to_string(i);
  f.FProductType = "P1";
  // Raw currency carries four decimals, as the division by 10000 in ToPlain shows. For i = 0 the
  // unit price 68000 becomes 6.8 and the money sum 35717900 becomes 3571.79. The price takes five
  // values, 6.8 to 10.8, as i % 5 cycles.
  f.UnitPrice = Currency::FromRaw(68000 + 1000 * (i % 5));
  f.MoneySum = Currency::FromRaw(35717900 + 1234567LL * i);
  f.MoneyDelivery = Currency::FromRaw(30000000 + 999999LL * i);
  f.MoneySumC = Currency::FromRaw(20000000 + 777777LL * i);
  f.MoneySumG = Currency::FromRaw(15000000 + 555555LL * i);
  // Every third input has Indicator1 zero and every fourth has Indicator2 zero, which switches off
  // the matching increment in the formulas.
  f.Indicator1 = Currency::FromRaw(i % 3 == 0 ? 0 : 25000000);
  f.Indicator2 = Currency::FromRaw(i % 4 == 0 ? 0 : 20000000);
  f.IsMoneyPropity = i % 2 == 0;
  f.IsFB = i % 3 == 1;
  // FreePaper is 0 for multiples of 7 and 5 to 14 otherwise, so some inputs have no rebate.
  f.FreePaper = i % 7 == 0 ? 0 : 5 + i % 10;
  return f;
}

// Loading the package, looking up the class and building all 64 objects happen before the timed
// loop. Only JSCash, JSCashOfBack and reading the result are measured.
void BM_Settle(benchmark::State& state, const char* class_name) {
  tamsenpak::PackageLoad();
  const auto kind = tamsenpak::TTJSFKClass::FromClass(tamsenpak::FindClass(class_name));
  std::vector<std::unique_ptr<tamsenpak::TJSFK>> objects;
  for (int i = 0; i < kInputs; ++i) objects.push_back(kind.Create(Input(i)));
  std::size_t next = 0;
  for (auto _ : state) {
    tamsenpak::TJSFK& object = *objects[next];
    // The objects are used round-robin, so each one is settled again every 64 iterations.
    next = (next + 1) % kInputs;
    object.JSCash();
    object.JSCashOfBack();
    // Passing FCashSum through DoNotOptimize keeps the result live, so the two calls cannot be
    // dropped as dead code.
    benchmark::DoNotOptimize(object.CashOfBack().FCashSum);
  }
  state.SetItemsProcessed(state.iterations());
  // The objects are destroyed before PackageUnload, so none of them outlives the loaded package.
  objects.clear();
  tamsenpak::PackageUnload();
}

// ---- Baseline: the same formulas in double, no checks ----

struct PlainResult {
  double count_sum = 0, count_sum2 = 0, unit_price = 0, cash_pay = 0, cash_payed = 0;
  std::string memo;
  double cash_sum = 0, is_cash_propity = 0, cash_increment = 0;
};

struct PlainInput {
  double money_sum, money_delivery, money_sum_c, money_sum_g, unit_price, indicator1, indicator2;
  bool is_money_propity, is_fb;
  int free_paper;
};

// Turns raw currency into double by dividing by 10000, the same scale the library's raw values
// use.
PlainInput ToPlain(const TMoneyField& f) {
  auto v = [](Currency c) { return static_cast<double>(c.Raw()) / 10000; };
  return {v(f.MoneySum),   v(f.MoneyDelivery), v(f.MoneySumC),   v(f.MoneySumG), v(f.UnitPrice),
          v(f.Indicator1), v(f.Indicator2),    f.IsMoneyPropity, f.IsFB,         f.FreePaper};
}

// Rounds to four decimals using std::nearbyint, which follows the current rounding mode. For
// example, 525.26323529 becomes 5252632.35, then 5252632, then 525.2632.
double R4(double x) { return std::nearbyint(x * 10000) / 10000; }

// Each format starts with %s, which receives the memo so far. The whole memo is rewritten into the
// buffer with the new text after it, then copied back.
void AppendMemo(std::string& memo, const char* format, double a, double b) {
  char buffer[160];
  const int n = std::snprintf(buffer, sizeof buffer, format, memo.c_str(), a, b);
  memo.assign(buffer, static_cast<std::size_t>(n));
}

// Thresholds are strict, so 499 falls to 5.0 while 499.5 and 500 both give 4.8.
double PlainTier(double net) {
  if (net > 9999) return 4.0;
  if (net > 4999) return 4.2;
  if (net > 2999) return 4.4;
  if (net > 999) return 4.6;
  if (net > 499) return 4.8;
  return 5.0;
}

// The rate starts at 5.2 and gains 0.2 when is_money_propity is false and another 0.2 when is_fb
// is true. For example, false and true together give 5.6.
void PlainPEMO(const PlainInput& in, PlainResult& r) {
  r.count_sum = R4(in.money_sum / in.unit_price);
  double rate = 5.2 + (in.is_money_propity ? 0 : 0.2) + (in.is_fb ? 0.2 : 0);
  r.unit_price = rate;
  r.cash_pay = R4(r.count_sum * rate);
  r.cash_payed = R4(in.money_delivery / in.unit_price * rate);
  r.memo.clear();
  // A zero indicator zeroes the increment. A sum below the indicator gives a negative a, which
  // std::max clamps to no increment and no memo.
  const double a = in.indicator1 == 0 ? 0 : R4(in.money_sum_c / in.unit_price - in.indicator1);
  r.cash_increment = std::max(0.0, R4(a * 0.2));
  if (r.cash_increment > 0)
    AppendMemo(r.memo, "%s初中增量%.2f份(0.2),计%.2f元", a, r.cash_increment);
  const double b = in.indicator2 == 0 ? 0 : R4(in.money_sum_g / in.unit_price - in.indicator2);
  const double c = std::max(0.0, R4(b * 0.2));
  if (c > 0) AppendMemo(r.memo, "%s 高中增量%.2f份(0.2),计%.2f元", b, c);
  r.cash_increment += c;
  // With free_paper 0 the rebate is 0, the test fails and no rebate text is added.
  r.is_cash_propity = R4(in.money_sum / in.unit_price * in.free_paper * rate / 100);
  if (r.is_cash_propity != 0) {
    AppendMemo(r.memo, "%s 结清报款,返%.0f%%赠报,计%.2f元.", in.free_paper, r.is_cash_propity);
  }
  r.cash_sum = r.is_cash_propity + r.cash_increment;
}

// For i = 5 (price 10.8, free paper 10), count_sum is 4122.2213/10.8. The net keeps 90% of that
// count and is priced at the fixed 9.0.
void PlainBEGO(const PlainInput& in, PlainResult& r) {
  r.count_sum = R4(in.money_sum / in.unit_price);
  r.unit_price = 9.0;
  const double net = R4((100 - in.free_paper) * r.count_sum / 100);
  r.cash_pay = R4(net * 9.0);
  r.cash_payed = R4(in.money_delivery / in.unit_price * (100 - in.free_paper) * 9.0 / 100);
  r.memo.clear();
  r.cash_sum = r.is_cash_propity = r.cash_increment = 0;
}

// There are two tier lookups: one on the rounded count_sum2 sets unit_price, and one on a net
// recomputed from the unrounded quotient sets the rebate rate. For i = 0 (price 6.8, free paper 0)
// both are 525.2632, giving tier 4.8 with no surcharge. The rebate is 0 and the memo stays empty.
void PlainRATU(const PlainInput& in, PlainResult& r) {
  r.count_sum = R4(in.money_sum / in.unit_price);
  r.count_sum2 = R4((100 - in.free_paper) * r.count_sum / 100);
  r.unit_price = PlainTier(r.count_sum2) + (in.is_money_propity ? 0 : 0.2);
  r.cash_pay = R4(r.count_sum * r.unit_price);
  r.cash_payed = R4(in.money_delivery / in.unit_price * r.unit_price);
  r.memo.clear();
  r.cash_increment = 0;
  const double net = R4(in.money_sum / in.unit_price * (100 - in.free_paper) / 100);
  const double rate = PlainTier(net) + (in.is_money_propity ? 0 : 0.2);
  r.is_cash_propity = R4(in.money_sum / in.unit_price * in.free_paper * rate / 100);
  if (r.is_cash_propity != 0) {
    char buffer[96];
    const int n = std::snprintf(buffer, sizeof buffer, "结清报款,返%d%%赠报,计%.2f元.",
                                in.free_paper, r.is_cash_propity);
    r.memo.assign(buffer, static_cast<std::size_t>(n));
  }
  r.cash_sum = r.is_cash_propity;
}

// Floor case: no arithmetic beyond copying, giving the cost of the harness alone.
void PlainBase(const PlainInput& in, PlainResult& r) {
  r.unit_price = 1.0;
  r.cash_payed = in.money_delivery;
  r.memo.clear();
  r.cash_sum = r.is_cash_propity = r.cash_increment = 0;
}

// Inputs are converted and result slots allocated before timing. Each slot is reused every 64
// iterations, so later memo writes land in an existing string.
void BM_Plain(benchmark::State& state, void (*settle)(const PlainInput&, PlainResult&)) {
  std::vector<PlainInput> inputs;
  for (int i = 0; i < kInputs; ++i) inputs.push_back(ToPlain(Input(i)));
  std::vector<PlainResult> results(kInputs);
  std::size_t next = 0;
  for (auto _ : state) {
    settle(inputs[next], results[next]);
    benchmark::DoNotOptimize(results[next].cash_sum);
    next = (next + 1) % kInputs;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Each capture names a class that FindClass must know after PackageLoad; the second argument only
// labels the benchmark.
BENCHMARK_CAPTURE(BM_Settle, TJSFK, "TJSFK");
BENCHMARK_CAPTURE(BM_Settle, TJSFKXCP, "TJSFKXCP");
BENCHMARK_CAPTURE(BM_Settle, TJSFKVIKA142, "TJSFKVIKA142");
BENCHMARK_CAPTURE(BM_Settle, TJSFKPEMO142, "TJSFKPEMO142");
BENCHMARK_CAPTURE(BM_Settle, TJSFKBEGO142, "TJSFKBEGO142");
BENCHMARK_CAPTURE(BM_Settle, TJSFKRATU142, "TJSFKRATU142");
// These baselines reuse the same Input values, converted to double, for comparison with the
// library kinds above.
BENCHMARK_CAPTURE(BM_Plain, base_double, PlainBase);
BENCHMARK_CAPTURE(BM_Plain, PEMO142_double, PlainPEMO);
BENCHMARK_CAPTURE(BM_Plain, BEGO142_double, PlainBEGO);
BENCHMARK_CAPTURE(BM_Plain, RATU142_double, PlainRATU);

BENCHMARK_MAIN();
