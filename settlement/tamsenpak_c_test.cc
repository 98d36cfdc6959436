// The C interface, through dlopen as a program in another language would use it: find a class,
// create, compute, read both records with the UTF-8 memo, learn the error kind, free.
#include <gtest/gtest.h>

#include <string>

#include "library_test_util.h"

namespace tamsenpak {
namespace {

using testing::Library;

// The library loaded and initialised for one test, its functions resolved.
class CInterfaceTest : public ::testing::Test {
 protected:
  // Initialize runs before each test and Finalize after it, so every test starts from a freshly
  // initialised library. A library that failed to load stops the test here with the dlerror text.
  void SetUp() override {
    ASSERT_TRUE(library_.loaded()) << dlerror();
    TAMSENPAK_SYMBOL(library_, Initialize)();
  }
  void TearDown() override { TAMSENPAK_SYMBOL(library_, Finalize)(); }

  // Must stay declared above the function pointers: members initialise in declaration order, so
  // the library is loaded before TAMSENPAK_SYMBOL resolves each pointer below.
  Library library_;
  // Each pointer takes the exact type of the C declaration through decltype, so a call with wrong
  // argument types does not compile.
  decltype(&::TamsenpakFindClass) find_ = TAMSENPAK_SYMBOL(library_, TamsenpakFindClass);
  decltype(&::TamsenpakCreate) create_ = TAMSENPAK_SYMBOL(library_, TamsenpakCreate);
  decltype(&::TamsenpakFree) free_ = TAMSENPAK_SYMBOL(library_, TamsenpakFree);
  decltype(&::TamsenpakJSCash) js_cash_ = TAMSENPAK_SYMBOL(library_, TamsenpakJSCash);
  decltype(&::TamsenpakJSCashOfBack) js_cash_of_back_ =
      TAMSENPAK_SYMBOL(library_, TamsenpakJSCashOfBack);
  decltype(&::TamsenpakGetCashJS) get_cash_js_ = TAMSENPAK_SYMBOL(library_, TamsenpakGetCashJS);
  decltype(&::TamsenpakSetCashJS) set_cash_js_ = TAMSENPAK_SYMBOL(library_, TamsenpakSetCashJS);
  decltype(&::TamsenpakGetCashOfBack) get_cash_of_back_ =
      TAMSENPAK_SYMBOL(library_, TamsenpakGetCashOfBack);
  decltype(&::TamsenpakErrorName) error_name_ = TAMSENPAK_SYMBOL(library_, TamsenpakErrorName);
};

// Amounts are integers in ten-thousandths, so 35717900 is 3571.79. FreePaper and the
// IsMoneyPropity flag are plain integers.
TamsenpakMoneyField TieredExample() {
  TamsenpakMoneyField field{};
  field.FWSCode = "W1";
  field.FProductType = "P1";
  field.MoneySum = 35717900;  // 3571.79
  field.UnitPrice = 68000;    // 6.80
  field.FreePaper = 5;
  field.IsMoneyPropity = 1;
  return field;
}

TEST_F(CInterfaceTest, SettlesAndReadsBothRecords) {
  // A class is found by its name. The last test shows that an unknown name gives null.
  const TamsenpakClass* cls = find_("TJSFKRATU142");
  ASSERT_NE(cls, nullptr);
  const TamsenpakMoneyField field = TieredExample();
  TamsenpakObject* object = create_(cls, &field);
  ASSERT_NE(object, nullptr);
  // Both operations run before either record is read, and each returns its own error code.
  EXPECT_EQ(js_cash_(object), TAMSENPAK_OK);
  EXPECT_EQ(js_cash_of_back_(object), TAMSENPAK_OK);
  TamsenpakCashJS cash{};
  ASSERT_EQ(get_cash_js_(object, &cash), TAMSENPAK_OK);
  // The expected figures agree with one another: FCashPay 2626.3160 is FCountSum 525.2632 times
  // FUnitPrice 5.0000.
  EXPECT_EQ(cash.FCountSum, 5252632);
  EXPECT_EQ(cash.FCountSum2, 4990000);
  EXPECT_EQ(cash.FUnitPrice, 50000);
  EXPECT_EQ(cash.FCashPay, 26263160);
  EXPECT_EQ(cash.FCashPayed, 0);
  TamsenpakCashOfBack back{};
  ASSERT_EQ(get_cash_of_back_(object, &back), TAMSENPAK_OK);
  // FMemo is read as a NUL-terminated C string and compared byte for byte as UTF-8.
  EXPECT_EQ(std::string(back.FMemo),
            "\xE7\xBB\x93\xE6\xB8\x85\xE6\x8A\xA5\xE6\xAC\xBE,"
            "\xE8\xBF\x94"
            "5%\xE8\xB5\xA0\xE6\x8A\xA5,\xE8\xAE\xA1"
            "126.06\xE5\x85\x83.");  // 结清报款,返5%赠报,计126.06元.
  EXPECT_EQ(back.FCashSum, 1260632);
  // Here FIsCashPropity carries the same amount as FCashSum, 126.0632.
  EXPECT_EQ(back.FIsCashPropity, 1260632);
  EXPECT_EQ(back.FCashIncrement, 0);
  free_(object);
}

TEST_F(CInterfaceTest, TellsWhichFaultStoppedAComputation) {
  TamsenpakMoneyField field{};
  field.MoneySum = 500000000;
  field.MoneyDelivery = 8000000;
  TamsenpakObject* object = create_(find_("TJSFKBEGO142"), &field);
  ASSERT_NE(object, nullptr);
  // Preset values let the test tell which fields JSCash overwrote before it stopped.
  const TamsenpakCashJS old{710000, 720000, 730000, 740000, 750000};
  ASSERT_EQ(set_cash_js_(object, &old), TAMSENPAK_OK);
  // The fault comes back as a return code, and the results written so far can still be read
  // afterwards.
  const TamsenpakError error = js_cash_(object);
  EXPECT_EQ(error, TAMSENPAK_EZERODIVIDE);
  EXPECT_STREQ(error_name_(error), "EZeroDivide");
  TamsenpakCashJS cash{};
  get_cash_js_(object, &cash);
  // FCashPayed 800.0000 is the MoneyDelivery that was given.
  EXPECT_EQ(cash.FUnitPrice, 10000);  // the base step ran
  EXPECT_EQ(cash.FCashPayed, 8000000);
  EXPECT_EQ(cash.FCountSum, old.FCountSum);  // the failing step wrote nothing
  EXPECT_EQ(cash.FCashPay, old.FCashPay);

  field.MoneySum = 0;
  // TamsenpakFullMoneyField replaces the input of the existing object, so the same object is
  // computed again with MoneySum 0.
  ASSERT_EQ(TAMSENPAK_SYMBOL(library_, TamsenpakFullMoneyField)(object, &field), TAMSENPAK_OK);
  EXPECT_EQ(js_cash_(object), TAMSENPAK_EINVALIDOP);
  EXPECT_EQ(js_cash_of_back_(object), TAMSENPAK_OK);  // this kind gives nothing back
  free_(object);

  // TAMSENPAK_OK has the empty name, the same "" that tamsenpak-calc prints when an operation
  // finished.
  EXPECT_STREQ(error_name_(TAMSENPAK_OK), "");
  EXPECT_STREQ(error_name_(TAMSENPAK_EINVALIDOP), "EInvalidOp");
  EXPECT_STREQ(error_name_(TAMSENPAK_EOVERFLOW), "EOverflow");
}

TEST_F(CInterfaceTest, BaseKindsGiveIdenticalResults) {
  const TamsenpakMoneyField field = TieredExample();
  std::string seen;
  // Given the tiered input, these three classes all give the base result: no count, unit price
  // 1.0000, no payment, an empty memo and a zero back amount.
  for (const char* name : {"TJSFK", "TJSFKXCP", "TJSFKVIKA142"}) {
    TamsenpakObject* object = create_(find_(name), &field);
    ASSERT_NE(object, nullptr) << name;
    EXPECT_EQ(js_cash_(object), TAMSENPAK_OK);
    EXPECT_EQ(js_cash_of_back_(object), TAMSENPAK_OK);
    TamsenpakCashJS cash{};
    TamsenpakCashOfBack back{};
    get_cash_js_(object, &cash);
    get_cash_of_back_(object, &back);
    const std::string result =
        std::to_string(cash.FCountSum) + " " + std::to_string(cash.FUnitPrice) + " " +
        std::to_string(cash.FCashPayed) + " [" + back.FMemo + "] " + std::to_string(back.FCashSum);
    EXPECT_EQ(result, "0 10000 0 [] 0") << name;
    free_(object);
  }
}

TEST_F(CInterfaceTest, CatalogueLeadsToAClass) {
  auto count = TAMSENPAK_SYMBOL(library_, TamsenpakContractCodeCount);
  auto entry = TAMSENPAK_SYMBOL(library_, TamsenpakContractCode);
  ASSERT_EQ(count(), 1u);
  const char* name = nullptr;
  const char* class_name = nullptr;
  // For a valid index, entry returns 1 and fills both out-pointers. Past the end it returns 0, as
  // index 1 shows with a one-entry catalogue.
  ASSERT_EQ(entry(0, &name, &class_name), 1);
  EXPECT_STREQ(name, "\xE5\xAE\xA3\xE4\xBC\xA0\xE5\x93\x81\xE5\x90\x88\xE5\x90\x8C");  // 宣传品合同
  EXPECT_STREQ(class_name, "TJSFKXCP");
  // The catalogue's class name resolves through find_, which links the contract name to a usable
  // class.
  EXPECT_NE(find_(class_name), nullptr);
  EXPECT_EQ(entry(1, &name, &class_name), 0);
}

TEST_F(CInterfaceTest, RefusesMissingArguments) {
  const TamsenpakMoneyField field = TieredExample();
  // Each entry point answers a null or unknown argument with null or TAMSENPAK_EARGUMENT instead
  // of failing.
  EXPECT_EQ(find_("TJSFKNONE"), nullptr);
  EXPECT_EQ(find_(nullptr), nullptr);
  EXPECT_EQ(create_(nullptr, &field), nullptr);
  EXPECT_EQ(create_(find_("TJSFK"), nullptr), nullptr);
  EXPECT_EQ(js_cash_(nullptr), TAMSENPAK_EARGUMENT);
  EXPECT_EQ(js_cash_of_back_(nullptr), TAMSENPAK_EARGUMENT);
  TamsenpakCashJS cash{};
  EXPECT_EQ(get_cash_js_(nullptr, &cash), TAMSENPAK_EARGUMENT);
  free_(nullptr);  // harmless
}

}  // namespace
}  // namespace tamsenpak
