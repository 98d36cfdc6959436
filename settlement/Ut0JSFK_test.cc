// The base class: a new object, the base operations, the CashJS property, FullMoneyField, class
// references and the counted registration of TJSFK.
#include "Ut0JSFK.h"

#include <gtest/gtest.h>

#include "Ut0JSFKConcrete.h"
#include "runtime/class_registry.h"
#include "runtime/errors.h"

namespace tamsenpak {
namespace {

// Unwraps the parse result with value(); every literal passed here is a well-formed decimal
// number.
Currency C(const char* text) { return Currency::Parse(text).value(); }

// The input record most tests start from; with it the RATU142 kind's JSCash yields an FCountSum of
// 5000, and its nonzero FreePaper lets JSCashOfBack write a memo.
TMoneyField SampleField() {
  TMoneyField f;
  f.FWSCode = "W001";
  f.FProductType = "P1";
  f.MoneySum = C("50000");
  f.MoneyDelivery = C("800");
  f.MoneySumC = C("30000");
  f.MoneySumG = C("20000");
  f.FreePaper = 10;
  f.IsMoneyPropity = false;
  f.IsFB = true;
  f.UnitPrice = C("10");
  f.Indicator1 = C("2000");
  f.Indicator2 = C("2500");
  return f;
}

// A freshly created object holds default-constructed result records, so reading either result
// before any computation gives zeros and an empty memo.
TEST(TJSFKTest, NewObjectHasZeroResultsAndAnEmptyMemo) {
  const auto object = TJSFK::Create(SampleField());
  EXPECT_EQ(object->CashJS(), TCashJS{});
  EXPECT_EQ(object->CashOfBack(), TCashOfBack{});
}

// Base JSCash overwrites only FUnitPrice (set to 1) and FCashPayed (set to MoneyDelivery, 800
// here); the other fields keep what SetCashJS wrote, so FCountSum stays 7 and FCashPay stays 11.
TEST(TJSFKTest, BaseJSCashSetsRateOneAndDeliveredMoneyAndKeepsTheRest) {
  TMoneyField field = SampleField();
  field.UnitPrice = Currency();  // divides nothing, so cannot fail
  TJSFK object(field);
  TCashJS written;
  written.FCountSum = C("7");
  written.FCountSum2 = C("3");
  written.FCashPay = C("11");
  written.FUnitPrice = C("99");
  object.SetCashJS(written);
  object.JSCash();
  const TCashJS cash = object.CashJS();
  EXPECT_EQ(cash.FUnitPrice, C("1"));
  EXPECT_EQ(cash.FCashPayed, C("800"));
  EXPECT_EQ(cash.FCountSum, C("7"));
  EXPECT_EQ(cash.FCountSum2, C("3"));
  EXPECT_EQ(cash.FCashPay, C("11"));
  // A second run must leave the record unchanged, because the base computation depends only on the
  // input and not on earlier results.
  object.JSCash();
  EXPECT_EQ(object.CashJS(), cash);
}

// FullMoneyField only replaces the input; the cached CashJS and CashOfBack keep the values of the
// last computation until JSCash or JSCashOfBack runs again.
TEST(TJSFKTest, FullMoneyFieldChangesNoResultUntilTheNextComputation) {
  TJSFKRATU142 object(SampleField());
  object.JSCash();
  object.JSCashOfBack();
  const TCashJS cash = object.CashJS();
  const TCashOfBack back = object.CashOfBack();
  // The memo must be non-empty here, so that the final comparison with an empty record shows a
  // real change.
  ASSERT_FALSE(back.FMemo.empty());
  TMoneyField other = SampleField();
  other.MoneySum = C("1");
  other.FreePaper = 0;
  object.FullMoneyField(other);
  EXPECT_EQ(object.CashJS(), cash);
  EXPECT_EQ(object.CashOfBack(), back);
  object.JSCashOfBack();
  EXPECT_EQ(object.CashOfBack(), TCashOfBack{});  // no free share now: nothing given back
}

// TJSFK, TJSFKXCP and TJSFKVIKA142 share the base behaviour for any input.
TEST(TJSFKTest, BaseKindsGiveIdenticalResults) {
  // Four inputs: the sample, a zero unit price, a negative delivery with four decimals, and the
  // smallest raw Currency value, so the base kinds are run on division by zero and extreme
  // magnitudes.
  std::vector<TMoneyField> inputs(4, SampleField());
  inputs[1].UnitPrice = Currency();
  inputs[2].MoneyDelivery = C("-123.4567");
  inputs[3].MoneyDelivery = Currency::FromRaw(std::numeric_limits<std::int64_t>::min());
  // Objects are made through class references, so each kind's computations run through a base
  // pointer, and ClassName must match the reference that created the object.
  const TTJSFKClass kinds[] = {TJSFK::StaticClass(), TJSFKXCP::StaticClass(),
                               TJSFKVIKA142::StaticClass()};
  for (const TMoneyField& input : inputs) {
    std::vector<std::pair<TCashJS, TCashOfBack>> results;
    for (TTJSFKClass kind : kinds) {
      const auto object = kind.Create(input);
      TCashJS before;
      before.FCountSum = C("7");
      object->SetCashJS(before);
      object->JSCash();
      object->JSCashOfBack();
      EXPECT_EQ(object->ClassName(), kind.ClassName());
      results.emplace_back(object->CashJS(), object->CashOfBack());
    }
    // Index 0 is plain TJSFK: it copies MoneyDelivery unchanged into FCashPayed, even at the int64
    // minimum, keeps the FCountSum of 7 set beforehand and leaves CashOfBack empty; the other two
    // kinds must match it field for field.
    EXPECT_EQ(results[0].first.FCashPayed, input.MoneyDelivery);
    EXPECT_EQ(results[0].first.FCountSum, C("7"));
    EXPECT_EQ(results[0].second, TCashOfBack{});
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
  }
}

// FromClass gives a usable reference only for TJSFK descendants; TPersistent and null give an
// empty reference that tests false.
TEST(TJSFKTest, ClassReferenceCreatesObjectsOfItsOwnClass) {
  const TTJSFKClass ratu = TTJSFKClass::FromClass(TJSFKRATU142::StaticClass());
  ASSERT_TRUE(ratu);
  const std::unique_ptr<TJSFK> object = ratu.Create(SampleField());
  EXPECT_EQ(object->ClassType(), static_cast<TClass>(TJSFKRATU142::StaticClass()));
  object->JSCash();  // the kind's own JSCash through the base pointer
  // Base JSCash would leave FCountSum at its default of zero, so 5000 shows that the RATU142
  // kind's own computation ran.
  EXPECT_EQ(object->CashJS().FCountSum, C("5000"));
  EXPECT_FALSE(TTJSFKClass::FromClass(TPersistent::StaticClass()));
  EXPECT_FALSE(TTJSFKClass::FromClass(nullptr));
}

// Assign throws Exception both for an object of another settlement kind and for null, so objects
// cannot be copied into one another this way.
TEST(TJSFKTest, AssignIsRefusedAsThePersistentBaseDoes) {
  TJSFK a(SampleField());
  TJSFKXCP b(SampleField());
  EXPECT_THROW(a.Assign(&b), Exception);
  EXPECT_THROW(a.Assign(nullptr), Exception);
}

// Registration is counted: of two nested Ut0JSFKInitialization calls only the first registers
// TJSFK, and only the finalization that balances the last one withdraws it.
TEST(TJSFKTest, NestedInitializationRegistersOnceAndBalancedFinalizationWithdraws) {
  // Precondition: nothing else in the process has registered TJSFK, otherwise the counts below
  // start off by one.
  ASSERT_EQ(GetClass("TJSFK"), nullptr);
  Ut0JSFKInitialization();
  Ut0JSFKInitialization();
  EXPECT_EQ(GetClass("TJSFK"), static_cast<TClass>(TJSFK::StaticClass()));
  Ut0JSFKFinalization();
  EXPECT_NE(GetClass("TJSFK"), nullptr);
  Ut0JSFKFinalization();
  EXPECT_EQ(GetClass("TJSFK"), nullptr);
  Ut0JSFKFinalization();  // unbalanced: ignored, so the next start registers again
  Ut0JSFKInitialization();
  EXPECT_NE(GetClass("TJSFK"), nullptr);
  Ut0JSFKFinalization();
  EXPECT_EQ(GetClass("TJSFK"), nullptr);
}

}  // namespace
}  // namespace tamsenpak
