// Settlement records and the base class of every contract kind. An object is used by one thread
// at a time; distinct objects may be used on distinct threads at once.
//
// Amounts and copy counts are Currency. Every computed amount is evaluated on the raw integers
// in 80-bit extended arithmetic, in the written order, and rounded once to the nearest raw
// integer with ties to even; a fault stops the computation at the failing step with
// EZeroDivide, EInvalidOp or EOverflow, leaving the fields of earlier steps written and the rest
// as they were.
#pragma once

#include <memory>
#include <string>

#include "runtime/currency.h"
#include "runtime/export.h"
#include "runtime/persistent.h"

namespace tamsenpak {

// Input: one workstation's money figures and contract terms for one product type.
struct TMoneyField {
  std::string FWSCode;       // workstation code (carried, not used)
  std::string FProductType;  // product type code (carried, not used)
  Currency MoneySum;         // value of all ordered copies
  Currency MoneyPay;         // money paid in (carried, not used)
  Currency MoneyDelivery;    // value of the delivered copies
  Currency MoneyBreach;      // breach money (carried, not used)
  Currency MoneySumC;        // value of the ordered junior-high copies
  Currency MoneySumG;        // value of the ordered senior-high copies
  Integer Discount = 0;      // contract discount (carried, not used)
  Boolean IsMoneyPropity = false;
  Boolean IsFB = false;
  Integer FreePaper = 0;  // free share of copies, percent
  Currency UnitPrice;     // list price of one copy
  Currency Indicator1;    // junior-high target, copies
  Currency Indicator2;    // senior-high target, copies
};

// Settlement result, written by JSCash.
struct TCashJS {
  Currency FCountSum;   // ordered copies
  Currency FCountSum2;  // ordered copies less the free share
  Currency FUnitPrice;  // settlement rate per copy
  Currency FCashPay;    // due for the ordered copies
  Currency FCashPayed;  // due for the delivered copies

  friend bool operator==(const TCashJS&, const TCashJS&) = default;
};

// Term-end rebate, written by JSCashOfBack.
struct TCashOfBack {
  std::string FMemo;  // UTF-8 explanation; empty when nothing is given back
  Currency FCashSum;
  Currency FIsCashPropity;
  Currency FCashZDL;
  Currency FCashCZZS;
  Currency FCashGZZS;
  Currency FCashIncrement;

  friend bool operator==(const TCashOfBack&, const TCashOfBack&) = default;
};

class TJSFK;

// Class descriptor of TJSFK and its descendants: what the registry holds, plus how to create
// an object of exactly that class.
struct TJSFKClassInfo : TClassInfo {
  TJSFK* (*create)(const TMoneyField& AMoneyField);
};

// Class reference for TJSFK and its descendants. Empty (false) when made from a class that is
// not one of them.
class TAMSENPAK_API TTJSFKClass {
 public:
  constexpr TTJSFKClass() = default;
  constexpr explicit TTJSFKClass(const TJSFKClassInfo* info) : info_(info) {}
  // The class reference for `cls` when it is TJSFK or a descendant, else an empty one.
  static TTJSFKClass FromClass(TClass cls);

  // A new object of this class holding a copy of `AMoneyField`; the caller owns it.
  // REQUIRES: not empty.
  std::unique_ptr<TJSFK> Create(const TMoneyField& AMoneyField) const;

  const char* ClassName() const { return info_->name; }
  operator TClass() const { return info_; }  // NOLINT: a class reference is a class
  explicit operator bool() const { return info_ != nullptr; }
  friend bool operator==(TTJSFKClass, TTJSFKClass) = default;

 private:
  const TJSFKClassInfo* info_ = nullptr;
};

class TAMSENPAK_API TJSFK : public TPersistent {
 public:
  // Create: stores a copy of the record; every result is zero and the memo empty.
  explicit TJSFK(const TMoneyField& AMoneyField);
  static std::unique_ptr<TJSFK> Create(const TMoneyField& AMoneyField);

  static TTJSFKClass StaticClass();
  TClass ClassType() const override;

  // Replaces the stored input with a copy of all fields of `AMoneyField`; results stay as they
  // are until the next computation.
  void FullMoneyField(const TMoneyField& AMoneyField);

  // Base settlement: FUnitPrice 1.0000 and FCashPayed = MoneyDelivery; the other fields keep
  // their values. Cannot fail.
  virtual void JSCash();
  // Base rebate: empty memo and every amount zero. Cannot fail.
  virtual void JSCashOfBack();

  // Property CashJS, read and written as a whole record.
  TCashJS CashJS() const { return FCashJS; }
  void SetCashJS(const TCashJS& value) { FCashJS = value; }
  // Property CashOfBack, read only; the reference stays valid until the next JSCashOfBack.
  const TCashOfBack& CashOfBack() const { return FCashOfBack; }

 protected:
  TMoneyField FMoneyField;
  TCashJS FCashJS;
  TCashOfBack FCashOfBack;
};

// Unit initialisation and finalisation, nested and counted: the first initialisation registers
// TJSFK, the balancing finalisation withdraws it. Called on the loading thread only.
void Ut0JSFKInitialization();
void Ut0JSFKFinalization();

}  // namespace tamsenpak
