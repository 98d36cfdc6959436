// The contract kinds, the catalogue and their registration. Computations touch only their own
// object and the calling thread's x87 state; the initialisation counter is touched only by the
// thread that loads and unloads the library.
#include "Ut0JSFKConcrete.h"

#include <cstdint>
#include <initializer_list>
#include <string>

#include "runtime/class_registry.h"
#include "runtime/format.h"
#include "runtime/fp_environment.h"

namespace tamsenpak {

const std::array<TContractNameCode, 1> ContractCodeArray = {{
    {"宣传品合同", "TJSFKXCP"},
}};

namespace {

// Formula helpers. Each formula is written on raw integers in extended precision and stored
// through one rounding; operands convert exactly.
using Extended = long double;
constexpr Extended kRawScale = 10000;
constexpr Extended kHundred = 100;
constexpr Extended kFifth = 0.2L;  // 0.2 rounded to the 64-bit significand

Extended X(Currency value) { return static_cast<Extended>(value.Raw()); }
Extended X(Integer value) { return static_cast<Extended>(value); }
Currency Stored(FpuScope& fpu, Extended value) { return Currency::FromRaw(fpu.Round(value)); }

// (100 - FreePaper) in 32-bit integer arithmetic, wrapping as the host's integers do.
Integer PercentLeft(Integer free_paper) {
  return static_cast<Integer>(100u - static_cast<std::uint32_t>(free_paper));
}

constexpr std::int64_t kSurchargeRaw = 2000;  // 0.2 per copy

// Volume tier of a net count: strict comparisons on the stored four-decimal value.
Currency TierRate(Currency net_count) {
  const std::int64_t n = net_count.Raw();
  if (n > 99990000) return Currency::FromRaw(40000);
  if (n > 49990000) return Currency::FromRaw(42000);
  if (n > 29990000) return Currency::FromRaw(44000);
  if (n > 9990000) return Currency::FromRaw(46000);
  if (n > 4990000) return Currency::FromRaw(48000);
  return Currency::FromRaw(50000);
}

Currency AddSurcharge(Currency rate) { return Currency::FromRaw(rate.Raw() + kSurchargeRaw); }

// The target-bonus kind's rate: 5.2, plus 0.2 when not money-first, plus 0.2 for IsFB.
Currency TargetBonusRate(const TMoneyField& field) {
  Currency rate = Currency::FromRaw(52000);
  if (!field.IsMoneyPropity) rate = AddSurcharge(rate);
  if (field.IsFB) rate = AddSurcharge(rate);
  return rate;
}

// memo := Format(format, args). Arguments may view the memo itself, so the text is built apart.
// No thread-local buffer: one with a destructor would keep the library mapped after unloading.
void AssignFormat(std::string& memo, std::string_view format,
                  std::initializer_list<TFormatArg> args) {
  std::string text;
  AppendFormat(text, format, args);
  memo.swap(text);
}

constexpr std::string_view kJuniorMemo = "初中增量%f份(0.2),计%f元";
constexpr std::string_view kSeniorMemo = "%s 高中增量%f份(0.2),计%f元";
constexpr std::string_view kTargetBonusRebateMemo = "%s 结清报款,返%d%%赠报,计%f元.";
constexpr std::string_view kTieredRebateMemo = "结清报款,返%d%%赠报,计%f元.";

template <class T>
constexpr TJSFKClassInfo MakeClassInfo(const char* name) {
  return {{name, TJSFK::StaticClass()},
          [](const TMoneyField& AMoneyField) -> TJSFK* { return new T(AMoneyField); }};
}

}  // namespace

// ---- TJSFKXCP ------------------------------------------------------------------------------

namespace {
const TJSFKClassInfo kXCPClass = MakeClassInfo<TJSFKXCP>("TJSFKXCP");
}

std::unique_ptr<TJSFKXCP> TJSFKXCP::Create(const TMoneyField& AMoneyField) {
  return std::make_unique<TJSFKXCP>(AMoneyField);
}
TTJSFKClass TJSFKXCP::StaticClass() { return TTJSFKClass(&kXCPClass); }
TClass TJSFKXCP::ClassType() const { return &kXCPClass; }

void TJSFKXCP::JSCash() { TJSFK::JSCash(); }
void TJSFKXCP::JSCashOfBack() { TJSFK::JSCashOfBack(); }

// ---- TJSFKPEMO142 --------------------------------------------------------------------------

namespace {
const TJSFKClassInfo kPEMOClass = MakeClassInfo<TJSFKPEMO142>("TJSFKPEMO142");
}

std::unique_ptr<TJSFKPEMO142> TJSFKPEMO142::Create(const TMoneyField& AMoneyField) {
  return std::make_unique<TJSFKPEMO142>(AMoneyField);
}
TTJSFKClass TJSFKPEMO142::StaticClass() { return TTJSFKClass(&kPEMOClass); }
TClass TJSFKPEMO142::ClassType() const { return &kPEMOClass; }

void TJSFKPEMO142::JSCash() {
  FpuScope fpu;
  const TMoneyField& m = FMoneyField;
  FCashJS.FCountSum = Stored(fpu, X(m.MoneySum) / X(m.UnitPrice) * kRawScale);
  FCashJS.FUnitPrice = TargetBonusRate(m);
  // The amount due goes through the rounded count, the delivered amount through none.
  FCashJS.FCashPay = Stored(fpu, X(FCashJS.FCountSum) * X(FCashJS.FUnitPrice) / kRawScale);
  FCashJS.FCashPayed = Stored(fpu, X(m.MoneyDelivery) / X(m.UnitPrice) * X(FCashJS.FUnitPrice));
}

void TJSFKPEMO142::JSCashOfBack() {
  TJSFK::JSCashOfBack();
  FpuScope fpu;
  const TMoneyField& m = FMoneyField;
  TCashOfBack& back = FCashOfBack;

  // A zero target means the edition has no target, so nothing is divided for it.
  Currency junior_above;
  if (m.Indicator1.Raw() != 0) {
    junior_above = Stored(fpu, X(m.MoneySumC) / X(m.UnitPrice) * kRawScale - X(m.Indicator1));
  }
  back.FCashIncrement = Stored(fpu, X(junior_above) * kFifth);
  if (back.FCashIncrement.Raw() > 0) {
    AssignFormat(back.FMemo, kJuniorMemo, {junior_above, back.FCashIncrement});
  } else {
    back.FCashIncrement = Currency();
  }

  Currency senior_above;
  if (m.Indicator2.Raw() != 0) {
    senior_above = Stored(fpu, X(m.MoneySumG) / X(m.UnitPrice) * kRawScale - X(m.Indicator2));
  }
  Currency senior_bonus = Stored(fpu, X(senior_above) * kFifth);
  if (senior_bonus.Raw() > 0) {
    AssignFormat(back.FMemo, kSeniorMemo, {back.FMemo, senior_above, senior_bonus});
  } else {
    senior_bonus = Currency();
  }
  back.FCashIncrement = Stored(fpu, X(back.FCashIncrement) + X(senior_bonus));

  const Currency rate = TargetBonusRate(m);
  back.FIsCashPropity =
      Stored(fpu, X(m.MoneySum) / X(m.UnitPrice) * X(m.FreePaper) * X(rate) / kHundred);
  if (back.FIsCashPropity.Raw() != 0) {
    AssignFormat(back.FMemo, kTargetBonusRebateMemo,
                 {back.FMemo, m.FreePaper, back.FIsCashPropity});
  }
  back.FCashSum = Stored(fpu, X(back.FIsCashPropity) + X(back.FCashIncrement));
}

// ---- TJSFKBEGO142 --------------------------------------------------------------------------

namespace {
const TJSFKClassInfo kBEGOClass = MakeClassInfo<TJSFKBEGO142>("TJSFKBEGO142");
}

std::unique_ptr<TJSFKBEGO142> TJSFKBEGO142::Create(const TMoneyField& AMoneyField) {
  return std::make_unique<TJSFKBEGO142>(AMoneyField);
}
TTJSFKClass TJSFKBEGO142::StaticClass() { return TTJSFKClass(&kBEGOClass); }
TClass TJSFKBEGO142::ClassType() const { return &kBEGOClass; }

void TJSFKBEGO142::JSCash() {
  TJSFK::JSCash();  // overwritten below; it shows only when a later step fails
  FpuScope fpu;
  const TMoneyField& m = FMoneyField;
  const Integer paid_percent = PercentLeft(m.FreePaper);
  FCashJS.FCountSum = Stored(fpu, X(m.MoneySum) / X(m.UnitPrice) * kRawScale);
  FCashJS.FUnitPrice = Currency::FromRaw(90000);
  const Currency net_count = Stored(fpu, X(paid_percent) * X(FCashJS.FCountSum) / kHundred);
  FCashJS.FCashPay = Stored(fpu, X(net_count) * X(FCashJS.FUnitPrice) / kRawScale);
  FCashJS.FCashPayed = Stored(fpu, X(m.MoneyDelivery) / X(m.UnitPrice) * X(paid_percent) *
                                       X(FCashJS.FUnitPrice) / kHundred);
}

void TJSFKBEGO142::JSCashOfBack() { TJSFK::JSCashOfBack(); }

Integer TJSFKBEGO142::GetBackDiscount(Currency amount) const {
  const std::int64_t raw = amount.Raw();
  if (raw < 10000000) return 0;
  if (raw < 50000000) return 1;
  if (raw < 100000000) return 2;
  if (raw < 200000000) return 3;
  return 4;
}

// ---- TJSFKVIKA142 --------------------------------------------------------------------------

namespace {
const TJSFKClassInfo kVIKAClass = MakeClassInfo<TJSFKVIKA142>("TJSFKVIKA142");
}

std::unique_ptr<TJSFKVIKA142> TJSFKVIKA142::Create(const TMoneyField& AMoneyField) {
  return std::make_unique<TJSFKVIKA142>(AMoneyField);
}
TTJSFKClass TJSFKVIKA142::StaticClass() { return TTJSFKClass(&kVIKAClass); }
TClass TJSFKVIKA142::ClassType() const { return &kVIKAClass; }

void TJSFKVIKA142::JSCash() { TJSFK::JSCash(); }
void TJSFKVIKA142::JSCashOfBack() { TJSFK::JSCashOfBack(); }

// ---- TJSFKRATU142 --------------------------------------------------------------------------

namespace {
const TJSFKClassInfo kRATUClass = MakeClassInfo<TJSFKRATU142>("TJSFKRATU142");
}

std::unique_ptr<TJSFKRATU142> TJSFKRATU142::Create(const TMoneyField& AMoneyField) {
  return std::make_unique<TJSFKRATU142>(AMoneyField);
}
TTJSFKClass TJSFKRATU142::StaticClass() { return TTJSFKClass(&kRATUClass); }
TClass TJSFKRATU142::ClassType() const { return &kRATUClass; }

void TJSFKRATU142::JSCash() {
  FpuScope fpu;
  const TMoneyField& m = FMoneyField;
  FCashJS.FCountSum = Stored(fpu, X(m.MoneySum) / X(m.UnitPrice) * kRawScale);
  FCashJS.FCountSum2 = Stored(fpu, X(PercentLeft(m.FreePaper)) * X(FCashJS.FCountSum) / kHundred);
  FCashJS.FUnitPrice = TierRate(FCashJS.FCountSum2);
  if (!m.IsMoneyPropity) FCashJS.FUnitPrice = AddSurcharge(FCashJS.FUnitPrice);
  // The rate is chosen by the net count but charged on all copies.
  FCashJS.FCashPay = Stored(fpu, X(FCashJS.FCountSum) * X(FCashJS.FUnitPrice) / kRawScale);
  FCashJS.FCashPayed = Stored(fpu, X(m.MoneyDelivery) / X(m.UnitPrice) * X(FCashJS.FUnitPrice));
}

void TJSFKRATU142::JSCashOfBack() {
  TJSFK::JSCashOfBack();
  FpuScope fpu;
  const TMoneyField& m = FMoneyField;
  TCashOfBack& back = FCashOfBack;
  // The net count afresh from the money figures, not from FCountSum2: at a tier step the two
  // can differ in the fourth decimal and choose different rates.
  const Currency net_count = Stored(
      fpu, X(m.MoneySum) / X(m.UnitPrice) * X(PercentLeft(m.FreePaper)) / kHundred * kRawScale);
  Currency rate = TierRate(net_count);
  if (!m.IsMoneyPropity) rate = AddSurcharge(rate);
  back.FIsCashPropity =
      Stored(fpu, X(m.MoneySum) / X(m.UnitPrice) * X(m.FreePaper) * X(rate) / kHundred);
  if (back.FIsCashPropity.Raw() != 0) {
    AssignFormat(back.FMemo, kTieredRebateMemo, {m.FreePaper, back.FIsCashPropity});
  }
  back.FCashSum = back.FIsCashPropity;
}

// ---- Registration --------------------------------------------------------------------------

namespace {

// Zero while not initialised, negative by the number of open initialisations.
int g_initialization_counter = 0;

const std::array<TPersistentClass, 5> kKinds = {&kXCPClass, &kPEMOClass, &kBEGOClass, &kVIKAClass,
                                                &kRATUClass};

}  // namespace

void Ut0JSFKConcreteInitialization() {
  if (g_initialization_counter != 0) {
    --g_initialization_counter;
    return;
  }
  RegisterClasses(kKinds);
  --g_initialization_counter;
}

void Ut0JSFKConcreteFinalization() {
  if (g_initialization_counter == 0) return;
  if (++g_initialization_counter == 0) UnRegisterClasses(kKinds);
}

}  // namespace tamsenpak
