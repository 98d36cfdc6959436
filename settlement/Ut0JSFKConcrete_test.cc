// The contract kinds: worked settlements, tier steps and ties, memo texts, failures at the right
// step, the rebate tiers of TJSFKBEGO142, the catalogue and the counted registration.
#include "Ut0JSFKConcrete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/class_registry.h"
#include "runtime/errors.h"

namespace tamsenpak {
namespace {

// Parses a decimal literal into Currency and unwraps the result at once, so every money text in
// the tables below has to parse.
Currency C(const char* text) { return Currency::Parse(text).value(); }

// The inputs the kinds read; money as decimal text.
struct In {
  // UnitPrice 10 makes the count a tenth of MoneySum, so MoneySum 50000 gives 5000.0000 copies.
  // Targets "0" skip the edition division. IsMoneyPropity true means no 0.2 surcharge unless a
  // case turns it off.
  const char* UnitPrice = "10";
  const char* MoneySum = "0";
  const char* MoneyDelivery = "0";
  const char* MoneySumC = "0";
  const char* MoneySumG = "0";
  const char* Indicator1 = "0";
  const char* Indicator2 = "0";
  Integer FreePaper = 0;
  bool IsMoneyPropity = true;
  bool IsFB = false;
};

// Builds a TMoneyField holding every input the kinds read, with fixed FWSCode and FProductType, so
// each case only has to name the values it changes.
TMoneyField Field(const In& in) {
  TMoneyField f;
  f.FWSCode = "W1";
  f.FProductType = "P1";
  f.UnitPrice = C(in.UnitPrice);
  f.MoneySum = C(in.MoneySum);
  f.MoneyDelivery = C(in.MoneyDelivery);
  f.MoneySumC = C(in.MoneySumC);
  f.MoneySumG = C(in.MoneySumG);
  f.Indicator1 = C(in.Indicator1);
  f.Indicator2 = C(in.Indicator2);
  f.FreePaper = in.FreePaper;
  f.IsMoneyPropity = in.IsMoneyPropity;
  f.IsFB = in.IsFB;
  return f;
}

// Results as text, so that a failing case prints readably.
struct Settlement {
  // Results are kept as text, four decimals as ToString renders them, so the tables compare
  // against literal strings.
  std::string count, count2, rate, pay, payed;
};
struct Rebate {
  std::string memo, sum, propity, increment;
};

// Copies CashJS, so later calls on the object cannot change what was captured.
Settlement Settled(const TJSFK& object) {
  const TCashJS c = object.CashJS();
  return {c.FCountSum.ToString(), c.FCountSum2.ToString(), c.FUnitPrice.ToString(),
          c.FCashPay.ToString(), c.FCashPayed.ToString()};
}

// The rebate steps shown write none of FCashZDL, FCashCZZS or FCashGZZS, so every case also checks
// that these three stay zero.
Rebate Rebated(const TJSFK& object) {
  const TCashOfBack& b = object.CashOfBack();
  EXPECT_EQ(b.FCashZDL, Currency());
  EXPECT_EQ(b.FCashCZZS, Currency());
  EXPECT_EQ(b.FCashGZZS, Currency());
  return {b.FMemo, b.FCashSum.ToString(), b.FIsCashPropity.ToString(), b.FCashIncrement.ToString()};
}

void ExpectSettlement(const Settlement& got, const Settlement& want, const std::string& name) {
  EXPECT_EQ(got.count, want.count) << name;
  EXPECT_EQ(got.count2, want.count2) << name;
  EXPECT_EQ(got.rate, want.rate) << name;
  EXPECT_EQ(got.pay, want.pay) << name;
  EXPECT_EQ(got.payed, want.payed) << name;
}

void ExpectRebate(const Rebate& got, const Rebate& want, const std::string& name) {
  EXPECT_EQ(got.memo, want.memo) << name;
  EXPECT_EQ(got.sum, want.sum) << name;
  EXPECT_EQ(got.propity, want.propity) << name;
  EXPECT_EQ(got.increment, want.increment) << name;
}

struct KindCase {
  const char* name;
  In in;
  Settlement settlement;  // count2 of a kind that never writes it stays at its initial 0
  Rebate rebate;
};

// Each kind is created through its class reference, then runs JSCash before JSCashOfBack, as a
// caller would. The second JSCashOfBack shows that the memo does not grow with each call, even
// though the PEMO sentences embed the previous memo.
void RunKindCases(TTJSFKClass kind, const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    const auto object = kind.Create(Field(c.in));
    object->JSCash();
    object->JSCashOfBack();
    ExpectSettlement(Settled(*object), c.settlement, c.name);
    ExpectRebate(Rebated(*object), c.rebate, c.name);
    // A second rebate starts from the reset, so it gives the same result.
    object->JSCashOfBack();
    ExpectRebate(Rebated(*object), c.rebate, std::string(c.name) + " (again)");
  }
}

// The text of a zero Currency, used for every field a case leaves untouched.
const char* const kZero = "0.0000";

TEST(TJSFKPEMO142Test, Settles) {
  // Count 50000/10 = 5000 copies at rate 5.2 gives 26000 due, and 40000/10 × 5.2 gives 20800
  // delivered. Junior: 3000 − 2000 = 1000 above target × 0.2 = 200. Senior: 2000 − 2500 is
  // negative, so there is no bonus. Rebate: 5000 × 10% × 5.2 = 2600, and the sum is 2800.
  const In example1{.UnitPrice = "10",
                    .MoneySum = "50000",
                    .MoneyDelivery = "40000",
                    .MoneySumC = "30000",
                    .MoneySumG = "20000",
                    .Indicator1 = "2000",
                    .Indicator2 = "2500",
                    .FreePaper = 10};
  // FreePaper −5 gives a rebate of 5000 × −5 × 5.2 / 100 = −1300, and the sum is −1300 + 200 =
  // −1100.
  In negative_share = example1;
  negative_share.FreePaper = -5;
  // Target 1500 puts the senior edition 500 copies above it, a bonus of 100, so the increment is
  // 300 and the sum 2900.
  In both_bonuses = example1;
  both_bonuses.Indicator2 = "1500";
  // PEMO's JSCash does not read FreePaper or the edition fields, so cases that change only those
  // share this settlement.
  const Settlement example1_cash{"5000.0000", kZero, "5.2000", "26000.0000", "20800.0000"};
  // Example 2: rate 5.2 + 0.2 (not money-first) + 0.2 (IsFB) = 5.6. Example 3: count 333.3333 ×
  // 5.4 = 1799.9998, but 1000/3 × 5.4 taken in one expression is exactly 1800. With A = 0.0003, 3
  // raw × 0.2 = 0.6 rounds to 1 raw, which is written but renders as 0.00.
  const std::vector<KindCase> cases = {
      {"example 1",
       example1,
       example1_cash,
       {"初中增量1000.00份(0.2),计200.00元 结清报款,返10%赠报,计2600.00元.", "2800.0000",
        "2600.0000", "200.0000"}},
      {"example 2",
       {.UnitPrice = "10",
        .MoneySum = "50000",
        .MoneyDelivery = "40000",
        .MoneySumC = "30000",
        .MoneySumG = "20000",
        .Indicator1 = "0",
        .Indicator2 = "1500",
        .FreePaper = 0,
        .IsMoneyPropity = false,
        .IsFB = true},
       {"5000.0000", kZero, "5.6000", "28000.0000", "22400.0000"},
       {" 高中增量500.00份(0.2),计100.00元", "100.0000", kZero, "100.0000"}},
      {"example 3: the rounded count and the one expression differ",
       {.UnitPrice = "3", .MoneySum = "1000", .MoneyDelivery = "1000", .IsMoneyPropity = false},
       {"333.3333", kZero, "5.4000", "1799.9998", "1800.0000"},
       {"", kZero, kZero, kZero}},
      {"rate with IsFB only",
       {.MoneySum = "10", .IsFB = true},
       {"1.0000", kZero, "5.4000", "5.4000", kZero},
       {"", kZero, kZero, kZero}},
      {"both bonus sentences and the rebate, each after one space",
       both_bonuses,
       example1_cash,
       {"初中增量1000.00份(0.2),计200.00元 高中增量500.00份(0.2),计100.00元 "
        "结清报款,返10%赠报,计2600.00元.",
        "2900.0000", "2600.0000", "300.0000"}},
      {"junior count exactly at target",
       {.MoneySumC = "20000", .Indicator1 = "2000"},
       {kZero, kZero, "5.2000", kZero, kZero},
       {"", kZero, kZero, kZero}},
      {"one copy below target",
       {.MoneySumC = "19990", .Indicator1 = "2000"},
       {kZero, kZero, "5.2000", kZero, kZero},
       {"", kZero, kZero, kZero}},
      {"A = 0.0002: bonus rounds to zero",
       {.MoneySumC = "20000.002", .Indicator1 = "2000"},
       {kZero, kZero, "5.2000", kZero, kZero},
       {"", kZero, kZero, kZero}},
      {"A = 0.0003: a bonus of one raw unit is written, rendered as 0.00",
       {.MoneySumC = "20000.003", .Indicator1 = "2000"},
       {kZero, kZero, "5.2000", kZero, kZero},
       {"初中增量0.00份(0.2),计0.00元", "0.0001", kZero, "0.0001"}},
      {"senior only: the memo starts with a space",
       {.MoneySumG = "20000.003", .Indicator2 = "2000"},
       {kZero, kZero, "5.2000", kZero, kZero},
       {" 高中增量0.00份(0.2),计0.00元", "0.0001", kZero, "0.0001"}},
      {"targets zero: editions give nothing whatever they ordered",
       {.MoneySum = "100", .MoneySumC = "30000", .MoneySumG = "30000"},
       {"10.0000", kZero, "5.2000", "52.0000", kZero},
       {"", kZero, kZero, kZero}},
      {"a negative free share reduces the sum",
       negative_share,
       example1_cash,
       {"初中增量1000.00份(0.2),计200.00元 结清报款,返-5%赠报,计-1300.00元.", "-1100.0000",
        "-1300.0000", "200.0000"}},
  };
  // The kind is passed as its class reference, so Create goes through the registered factory.
  RunKindCases(TJSFKPEMO142::StaticClass(), cases);
}

TEST(TJSFKBEGO142Test, Settles) {
  // Example 1: 90% of 5000 is 4500 net at 9.0, so 40500 due. In the tie, 90% of 5 raw is 4.5 and
  // rounds to the even 4, and 4 × 9 = 36 raw. FreePaper 120 leaves −20 percent, so due and
  // delivered turn negative.
  const std::vector<KindCase> cases = {
      {"example 1",
       {.MoneySum = "50000", .MoneyDelivery = "40000", .FreePaper = 10},
       {"5000.0000", kZero, "9.0000", "40500.0000", "32400.0000"},
       {"", kZero, kZero, kZero}},
      {"net count tie goes to the even 0.0004",
       {.MoneySum = "0.0050", .FreePaper = 10},
       {"0.0005", kZero, "9.0000", "0.0036", kZero},
       {"", kZero, kZero, kZero}},
      {"free share 100",
       {.MoneySum = "50000", .MoneyDelivery = "40000", .FreePaper = 100},
       {"5000.0000", kZero, "9.0000", kZero, kZero},
       {"", kZero, kZero, kZero}},
      {"free share 0",
       {.MoneySum = "50000", .MoneyDelivery = "40000", .FreePaper = 0},
       {"5000.0000", kZero, "9.0000", "45000.0000", "36000.0000"},
       {"", kZero, kZero, kZero}},
      {"free share above 100",
       {.MoneySum = "50000", .MoneyDelivery = "40000", .FreePaper = 120},
       {"5000.0000", kZero, "9.0000", "-9000.0000", "-7200.0000"},
       {"", kZero, kZero, kZero}},
      {"flags play no part",
       {.MoneySum = "50000", .FreePaper = 10, .IsMoneyPropity = false, .IsFB = true},
       {"5000.0000", kZero, "9.0000", "40500.0000", kZero},
       {"", kZero, kZero, kZero}},
  };
  RunKindCases(TJSFKBEGO142::StaticClass(), cases);
}

TEST(TJSFKRATU142Test, Settles) {
  // Example 2: net 5400 is above 4999, giving tier 4.2 + 0.2 = 4.4 on all 6000 copies, so 26400
  // due. Example 3: 525.2632 × 95% = 499.00004 is stored as 499.0000 and takes rate 5.0. The
  // rebate recomputes 499.0001 and takes 4.8: 525.26 × 5% × 4.8 = 126.0632.
  const std::vector<KindCase> cases = {
      {"example 2",
       {.MoneySum = "60000", .MoneyDelivery = "50000", .FreePaper = 10, .IsMoneyPropity = false},
       {"6000.0000", "5400.0000", "4.4000", "26400.0000", "22000.0000"},
       {"结清报款,返10%赠报,计2640.00元.", "2640.0000", "2640.0000", kZero}},
      {"example 3: the two counts disagree at a tier step",
       {.UnitPrice = "6.80", .MoneySum = "3571.79", .FreePaper = 5},
       {"525.2632", "499.0000", "5.0000", "2626.3160", kZero},
       {"结清报款,返5%赠报,计126.06元.", "126.0632", "126.0632", kZero}},
      {"net count tie 4.5 raw goes to 4",
       {.MoneySum = "0.0050", .FreePaper = 10},
       {"0.0005", "0.0004", "5.0000", "0.0025", kZero},
       // the rebate is 2.5 raw, also a tie: 2, written although it renders as 0.00
       {"结清报款,返10%赠报,计0.00元.", "0.0002", "0.0002", kZero}},
      {"net count tie 13.5 raw goes to 14",
       {.MoneySum = "0.0150", .FreePaper = 10},
       {"0.0015", "0.0014", "5.0000", "0.0075", kZero},
       {"结清报款,返10%赠报,计0.00元.", "0.0008", "0.0008", kZero}},  // 7.5 raw goes to 8
      {"free share 100 still charges every copy",
       {.MoneySum = "50000", .FreePaper = 100, .IsMoneyPropity = false},
       {"5000.0000", kZero, "5.2000", "26000.0000", kZero},
       {"结清报款,返100%赠报,计26000.00元.", "26000.0000", "26000.0000", kZero}},
      {"free share 0: no rebate",
       {.MoneySum = "50000", .MoneyDelivery = "100"},
       {"5000.0000", "5000.0000", "4.2000", "21000.0000", "42.0000"},
       {"", kZero, kZero, kZero}},
      {"free share above 100: negative net count, base rate 5.0",
       {.MoneySum = "50000", .FreePaper = 120},
       {"5000.0000", "-1000.0000", "5.0000", "25000.0000", kZero},
       {"结清报款,返120%赠报,计30000.00元.", "30000.0000", "30000.0000", kZero}},
  };
  RunKindCases(TJSFKRATU142::StaticClass(), cases);
}

TEST(TJSFKRATU142Test, TierStepsFallBetweenX0000AndX0001) {
  struct Case {
    // With FreePaper 0 the paid share is 100 percent, so the net count equals the count.
    const char* money_sum;  // UnitPrice 10, no free share: the net count is a tenth of it
    bool money_first;
    const char* net_count;
    const char* rate;
  };
  // Comparisons are strict, so x999.0000 stays in the lower tier and x999.0001 moves up. A
  // negative count falls to the 5.0 base. Not money-first adds 0.2 after the tier is chosen.
  const Case cases[] = {
      {"99990", true, "9999.0000", "4.2000"},
      {"99990.001", true, "9999.0001", "4.0000"},
      {"99990.01", true, "9999.0010", "4.0000"},
      {"49990", true, "4999.0000", "4.4000"},
      {"49990.001", true, "4999.0001", "4.2000"},
      {"29990", true, "2999.0000", "4.6000"},
      {"29990.001", true, "2999.0001", "4.4000"},
      {"9990", true, "999.0000", "4.8000"},
      {"9990.001", true, "999.0001", "4.6000"},
      {"4990", true, "499.0000", "5.0000"},
      {"4990.001", true, "499.0001", "4.8000"},
      {"4990.01", true, "499.0010", "4.8000"},
      {"0", true, "0.0000", "5.0000"},
      {"-100", true, "-10.0000", "5.0000"},
      {"99990.001", false, "9999.0001", "4.2000"},
      {"4990", false, "499.0000", "5.2000"},
  };
  for (const Case& c : cases) {
    // Only JSCash runs here, because the tier lives in FCountSum2 and FUnitPrice.
    TJSFKRATU142 object(Field({.MoneySum = c.money_sum, .IsMoneyPropity = c.money_first}));
    object.JSCash();
    EXPECT_EQ(object.CashJS().FCountSum2.ToString(), c.net_count) << c.money_sum;
    EXPECT_EQ(object.CashJS().FUnitPrice.ToString(), c.rate) << c.money_sum;
  }
}

TEST(TJSFKRATU142Test, RebateChoosesItsTierFromItsOwnCount) {
  // JSCash's net count is 499.0000 (rate 5.0); the rebate's is 499.0001 (rate 4.8):
  // 525.26323529... copies x 5% x 4.8 = 126.0632, not 131.3158 at 5.0.
  TJSFKRATU142 object(Field({.UnitPrice = "6.80", .MoneySum = "3571.79", .FreePaper = 5}));
  object.JSCashOfBack();
  EXPECT_EQ(object.CashOfBack().FIsCashPropity, C("126.0632"));
  EXPECT_EQ(object.CashJS(), TCashJS{});  // the rebate does not touch the settlement
}

TEST(ContractKindsTest, OnlyTheTieredKindWritesFCountSum2) {
  // FCountSum2 is preset to 7 through SetCashJS, so a kind that never writes it leaves 7 in place.
  // BEGO computes its net count but keeps it local; RATU stores 90% of 5000.
  const TMoneyField field = Field({.MoneySum = "50000", .FreePaper = 10});
  struct Case {
    TTJSFKClass kind;
    const char* count2;
  };
  for (const Case& c :
       {Case{TJSFKPEMO142::StaticClass(), "7.0000"}, Case{TJSFKBEGO142::StaticClass(), "7.0000"},
        Case{TJSFKRATU142::StaticClass(), "4500.0000"}}) {
    const auto object = c.kind.Create(field);
    TCashJS written;
    written.FCountSum2 = C("7");
    object->SetCashJS(written);
    object->JSCash();
    EXPECT_EQ(object->CashJS().FCountSum2.ToString(), c.count2) << c.kind.ClassName();
  }
}

// A failing computation stops at its step: fields of earlier steps keep their new values, the
// failing field and those after it their old ones, and the error says which fault it was.
TEST(ContractKindsTest, FailuresStopAtTheFailingStep) {
  enum class Fault { kZeroDivide, kInvalidOp };
  TCashJS old_cash;
  old_cash.FCountSum = C("71");
  old_cash.FCountSum2 = C("72");
  old_cash.FUnitPrice = C("73");
  old_cash.FCashPay = C("74");
  old_cash.FCashPayed = C("75");
  struct Case {
    const char* name;
    TTJSFKClass kind;
    In in;
    Fault fault;
    Settlement after;
  };
  const Case cases[] = {
      {"PEMO: zero price",
       TJSFKPEMO142::StaticClass(),
       {.UnitPrice = "0", .MoneySum = "50000", .MoneyDelivery = "800"},
       Fault::kZeroDivide,
       {"71.0000", "72.0000", "73.0000", "74.0000", "75.0000"}},
      {"PEMO: zero price and zero money",
       TJSFKPEMO142::StaticClass(),
       {.UnitPrice = "0", .MoneyDelivery = "800"},
       Fault::kInvalidOp,
       {"71.0000", "72.0000", "73.0000", "74.0000", "75.0000"}},
      {"PEMO: amount due beyond the raw range",
       TJSFKPEMO142::StaticClass(),
       {.UnitPrice = "1", .MoneySum = "922337203685477"},
       Fault::kInvalidOp,
       {"922337203685477.0000", "72.0000", "5.2000", "74.0000", "75.0000"}},
      {"BEGO: fails after the base step",
       TJSFKBEGO142::StaticClass(),
       {.UnitPrice = "0", .MoneySum = "50000", .MoneyDelivery = "800"},
       Fault::kZeroDivide,
       {"71.0000", "72.0000", "1.0000", "74.0000", "800.0000"}},
      {"RATU: zero price",
       TJSFKRATU142::StaticClass(),
       {.UnitPrice = "0", .MoneySum = "50000"},
       Fault::kZeroDivide,
       {"71.0000", "72.0000", "73.0000", "74.0000", "75.0000"}},
      {"RATU: count beyond the raw range",
       TJSFKRATU142::StaticClass(),
       {.UnitPrice = "0.0001", .MoneySum = "1000000000000"},
       Fault::kInvalidOp,
       {"71.0000", "72.0000", "73.0000", "74.0000", "75.0000"}},
  };
  for (const Case& c : cases) {
    const auto object = c.kind.Create(Field(c.in));
    // Nonzero old values make it visible which fields each failing run overwrote.
    object->SetCashJS(old_cash);
    if (c.fault == Fault::kZeroDivide) {
      EXPECT_THROW(object->JSCash(), EZeroDivide) << c.name;
    } else {
      EXPECT_THROW(object->JSCash(), EInvalidOp) << c.name;
    }
    ExpectSettlement(Settled(*object), c.after, c.name);
  }
}

TEST(ContractKindsTest, RebateFailuresComeAfterTheReset) {
  enum class Fault { kZeroDivide, kInvalidOp };
  struct Case {
    const char* name;
    TTJSFKClass kind;
    In in;
    Fault fault;  // which fault tells which step failed first
  };
  // Each case arranges its inputs so that the first failing step raises a different fault from the
  // step after it. In the junior case, 0/0 gives EInvalidOp, while the senior step, left to run,
  // would divide 100 by zero. A zero target skips its edition, which moves the failure to a later
  // step.
  const Case cases[] = {
      {"PEMO junior step",
       TJSFKPEMO142::StaticClass(),
       {.UnitPrice = "0",
        .MoneySum = "100",
        .MoneySumG = "100",
        .Indicator1 = "5",
        .Indicator2 = "5"},
       Fault::kInvalidOp},
      {"PEMO senior step",
       TJSFKPEMO142::StaticClass(),
       {.UnitPrice = "0", .MoneySum = "100", .MoneySumC = "100", .Indicator2 = "5"},
       Fault::kInvalidOp},
      {"PEMO rebate step",
       TJSFKPEMO142::StaticClass(),
       {.UnitPrice = "0", .MoneySum = "100", .MoneySumC = "100", .MoneySumG = "100"},
       Fault::kZeroDivide},
      {"PEMO rebate step with no money",
       TJSFKPEMO142::StaticClass(),
       {.UnitPrice = "0"},
       Fault::kInvalidOp},
      {"RATU net count step",
       TJSFKRATU142::StaticClass(),
       {.UnitPrice = "0", .MoneySum = "100", .FreePaper = 5},
       Fault::kZeroDivide},
  };
  // Junior 3000 − 2000 = 1000 copies above target puts text in the memo, so the reset shows up
  // after the failure.
  const TMoneyField good =
      Field({.MoneySum = "50000", .MoneySumC = "30000", .Indicator1 = "2000", .FreePaper = 10});
  for (const Case& c : cases) {
    // The object is reused across both input sets through FullMoneyField, which tests a failure in
    // the middle of a sequence of calls.
    const auto object = c.kind.Create(good);
    object->JSCashOfBack();
    ASSERT_FALSE(object->CashOfBack().FMemo.empty()) << c.name;
    object->FullMoneyField(Field(c.in));
    if (c.fault == Fault::kZeroDivide) {
      EXPECT_THROW(object->JSCashOfBack(), EZeroDivide) << c.name;
    } else {
      EXPECT_THROW(object->JSCashOfBack(), EInvalidOp) << c.name;
    }
    // Nothing the earlier rebate wrote survives, and the failing run wrote nothing before its
    // fault.
    EXPECT_EQ(object->CashOfBack(), TCashOfBack{}) << c.name;
    // The object stays usable.
    object->FullMoneyField(good);
    object->JSCashOfBack();
    EXPECT_FALSE(object->CashOfBack().FMemo.empty()) << c.name;
  }
}

TEST(ContractKindsTest, RebateSumBeyondTheRangeKeepsTheEarlierSteps) {
  // Junior 500000000000001 − 1 copies × 0.2 gives 10¹⁴, and the rebate is 1.7×10¹⁴ × 100% × 5.2 =
  // 8.84×10¹⁴. Their sum of 9.84×10¹⁴ exceeds the raw range, so FCashSum keeps its reset zero
  // while the memo, increment and rebate stay written.
  TJSFKPEMO142 object(Field({.UnitPrice = "1",
                             .MoneySum = "170000000000000",
                             .MoneySumC = "500000000000001",
                             .Indicator1 = "1",
                             .FreePaper = 100}));
  EXPECT_THROW(object.JSCashOfBack(), EInvalidOp);
  ExpectRebate(Rebated(object),
               {"初中增量500000000000000.00份(0.2),计100000000000000.00元 "
                "结清报款,返100%赠报,计884000000000000.00元.",
                kZero, "884000000000000.0000", "100000000000000.0000"},
               "sum out of range");
}

// The using-declarations expose the protected GetBackDiscount and inherit the constructor, so the
// tier function can be called directly.
class BackDiscountProbe : public TJSFKBEGO142 {
 public:
  using TJSFKBEGO142::GetBackDiscount;
  using TJSFKBEGO142::TJSFKBEGO142;
};

// GetBackDiscount reads nothing of the object, so an empty TMoneyField is enough.
TEST(TJSFKBEGO142Test, GetBackDiscountTiers) {
  const BackDiscountProbe probe(TMoneyField{});
  struct Case {
    const char* amount;
    Integer tier;
  };
  // Boundaries are half-open with <, so each step value belongs to the higher tier. The two
  // extremes are the smallest and largest raw Currency.
  const Case cases[] = {
      {"-922337203685477.5808", 0},
      {"-1", 0},
      {"0", 0},
      {"999.9999", 0},
      {"1000", 1},
      {"4999.9999", 1},
      {"5000", 2},
      {"9999.9999", 2},
      {"10000", 3},
      {"19999.9999", 3},
      {"20000", 4},
      {"922337203685477.5807", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(probe.GetBackDiscount(C(c.amount)), c.tier) << c.amount;
}

TEST(CatalogueTest, MapsThePromotionalContractToTJSFKXCP) {
  ASSERT_EQ(ContractCodeArray.size(), 1u);
  EXPECT_STREQ(ContractCodeArray[0].Name, "宣传品合同");
  EXPECT_STREQ(ContractCodeArray[0].ClassName, "TJSFKXCP");
}

// The second Initialization only deepens the counter. The first Finalization only lifts it back,
// so the classes stay registered, and only the last one withdraws all five.
TEST(CatalogueTest, NestedInitializationRegistersTheFiveKindsOnce) {
  const char* const names[] = {"TJSFKXCP", "TJSFKPEMO142", "TJSFKBEGO142", "TJSFKVIKA142",
                               "TJSFKRATU142"};
  Ut0JSFKConcreteInitialization();
  Ut0JSFKConcreteInitialization();
  for (const char* name : names) EXPECT_NE(GetClass(name), nullptr) << name;
  // The registry returns the same class pointer that StaticClass wraps.
  EXPECT_EQ(GetClass("TJSFKRATU142"), static_cast<TClass>(TJSFKRATU142::StaticClass()));
  Ut0JSFKConcreteFinalization();
  for (const char* name : names) EXPECT_NE(GetClass(name), nullptr) << name;
  Ut0JSFKConcreteFinalization();
  for (const char* name : names) EXPECT_EQ(GetClass(name), nullptr) << name;
}

}  // namespace
}  // namespace tamsenpak
