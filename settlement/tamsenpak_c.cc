// The C interface: thin wrappers over the C++ classes that turn the runtime's errors into
// result codes, so that no exception crosses into a C caller. An object handle is a TJSFK; it is
// used by one thread at a time like the object itself.
#include <exception>
#include <new>

#include "Ut0JSFKConcrete.h"
#include "runtime/class_registry.h"
#include "runtime/errors.h"
#include "tamsenpak.h"

// extern "C" gives the exported functions unmangled names. TAMSENPAK_API makes them visible even
// though the library defaults to hidden visibility.
#define TAMSENPAK_C_API extern "C" TAMSENPAK_API

namespace {

using tamsenpak::Currency;
using tamsenpak::TJSFK;
using tamsenpak::TTJSFKClass;

// A handle is the TJSFK pointer that TamsenpakCreate released, cast back unchanged.
TJSFK* AsObject(TamsenpakObject* object) { return reinterpret_cast<TJSFK*>(object); }
const TJSFK* AsObject(const TamsenpakObject* object) {
  return reinterpret_cast<const TJSFK*>(object);
}
// The result is tested for truth before use: TamsenpakClassName and TamsenpakCreate treat a false
// one as no class.
TTJSFKClass AsClass(const TamsenpakClass* cls) {
  return TTJSFKClass::FromClass(reinterpret_cast<tamsenpak::TClass>(cls));
}

// Null C strings become empty strings and nonzero ints become true. Each money field is a raw
// Currency scaled by 10000, so 52000 means 5.2.
tamsenpak::TMoneyField ToMoneyField(const TamsenpakMoneyField& in) {
  tamsenpak::TMoneyField out;
  out.FWSCode = in.FWSCode != nullptr ? in.FWSCode : "";
  out.FProductType = in.FProductType != nullptr ? in.FProductType : "";
  out.MoneySum = Currency::FromRaw(in.MoneySum);
  out.MoneyPay = Currency::FromRaw(in.MoneyPay);
  out.MoneyDelivery = Currency::FromRaw(in.MoneyDelivery);
  out.MoneyBreach = Currency::FromRaw(in.MoneyBreach);
  out.MoneySumC = Currency::FromRaw(in.MoneySumC);
  out.MoneySumG = Currency::FromRaw(in.MoneySumG);
  out.Discount = in.Discount;
  out.IsMoneyPropity = in.IsMoneyPropity != 0;
  out.IsFB = in.IsFB != 0;
  out.FreePaper = in.FreePaper;
  out.UnitPrice = Currency::FromRaw(in.UnitPrice);
  out.Indicator1 = Currency::FromRaw(in.Indicator1);
  out.Indicator2 = Currency::FromRaw(in.Indicator2);
  return out;
}

// Runs `body` and maps what it throws onto a result code.
template <class Body>
TamsenpakError Guarded(Body&& body) noexcept {
  try {
    body();
    return TAMSENPAK_OK;
  } catch (const tamsenpak::EZeroDivide&) {
    return TAMSENPAK_EZERODIVIDE;
  } catch (const tamsenpak::EInvalidOp&) {
    return TAMSENPAK_EINVALIDOP;
  } catch (const tamsenpak::EOverflow&) {
    return TAMSENPAK_EOVERFLOW;
  } catch (...) {
    return TAMSENPAK_EOTHER;
  }
}

}  // namespace

TAMSENPAK_C_API const TamsenpakClass* TamsenpakFindClass(const char* name) {
  // A null name returns null before GetClass is reached.
  if (name == nullptr) return nullptr;
  const TTJSFKClass cls = TTJSFKClass::FromClass(tamsenpak::GetClass(name));
  return reinterpret_cast<const TamsenpakClass*>(static_cast<tamsenpak::TClass>(cls));
}

TAMSENPAK_C_API const char* TamsenpakClassName(const TamsenpakClass* cls) {
  const TTJSFKClass kind = AsClass(cls);
  return kind ? kind.ClassName() : nullptr;
}

TAMSENPAK_C_API TamsenpakObject* TamsenpakCreate(const TamsenpakClass* cls,
                                                 const TamsenpakMoneyField* field) {
  const TTJSFKClass kind = AsClass(cls);
  // Returns null for a false class, a null field, or any exception while converting the field or
  // creating the object. The caller owns the result and frees it with TamsenpakFree.
  if (!kind || field == nullptr) return nullptr;
  try {
    // release moves ownership of the new object out of the unique pointer and into the returned
    // handle.
    return reinterpret_cast<TamsenpakObject*>(kind.Create(ToMoneyField(*field)).release());
  } catch (...) {
    return nullptr;
  }
}

// Deletes through TJSFK, the type the handle was released as. A null handle is a no-op under
// delete.
TAMSENPAK_C_API void TamsenpakFree(TamsenpakObject* object) { delete AsObject(object); }

TAMSENPAK_C_API TamsenpakError TamsenpakFullMoneyField(TamsenpakObject* object,
                                                       const TamsenpakMoneyField* field) {
  // Null arguments are rejected with TAMSENPAK_EARGUMENT before Guarded runs, so they never reach
  // the object.
  if (object == nullptr || field == nullptr) return TAMSENPAK_EARGUMENT;
  return Guarded([&] { AsObject(object)->FullMoneyField(ToMoneyField(*field)); });
}

TAMSENPAK_C_API TamsenpakError TamsenpakJSCash(TamsenpakObject* object) {
  if (object == nullptr) return TAMSENPAK_EARGUMENT;
  return Guarded([&] { AsObject(object)->JSCash(); });
}

TAMSENPAK_C_API TamsenpakError TamsenpakJSCashOfBack(TamsenpakObject* object) {
  if (object == nullptr) return TAMSENPAK_EARGUMENT;
  return Guarded([&] { AsObject(object)->JSCashOfBack(); });
}

TAMSENPAK_C_API TamsenpakError TamsenpakGetCashJS(const TamsenpakObject* object,
                                                  TamsenpakCashJS* out) {
  if (object == nullptr || out == nullptr) return TAMSENPAK_EARGUMENT;
  // Each Currency leaves as its raw value, so the C caller divides by 10000 itself.
  const tamsenpak::TCashJS cash = AsObject(object)->CashJS();
  *out = {cash.FCountSum.Raw(), cash.FCountSum2.Raw(), cash.FUnitPrice.Raw(), cash.FCashPay.Raw(),
          cash.FCashPayed.Raw()};
  return TAMSENPAK_OK;
}

TAMSENPAK_C_API TamsenpakError TamsenpakSetCashJS(TamsenpakObject* object,
                                                  const TamsenpakCashJS* value) {
  if (object == nullptr || value == nullptr) return TAMSENPAK_EARGUMENT;
  // The five values go in the same order that TamsenpakGetCashJS writes them: FCountSum,
  // FCountSum2, FUnitPrice, FCashPay, FCashPayed.
  AsObject(object)->SetCashJS(
      {Currency::FromRaw(value->FCountSum), Currency::FromRaw(value->FCountSum2),
       Currency::FromRaw(value->FUnitPrice), Currency::FromRaw(value->FCashPay),
       Currency::FromRaw(value->FCashPayed)});
  return TAMSENPAK_OK;
}

TAMSENPAK_C_API TamsenpakError TamsenpakGetCashOfBack(const TamsenpakObject* object,
                                                      TamsenpakCashOfBack* out) {
  if (object == nullptr || out == nullptr) return TAMSENPAK_EARGUMENT;
  // FMemo is handed out as the string's own c_str pointer, not as a copy.
  const tamsenpak::TCashOfBack& back = AsObject(object)->CashOfBack();
  *out = {back.FMemo.c_str(),       back.FCashSum.Raw(),  back.FIsCashPropity.Raw(),
          back.FCashZDL.Raw(),      back.FCashCZZS.Raw(), back.FCashGZZS.Raw(),
          back.FCashIncrement.Raw()};
  return TAMSENPAK_OK;
}

TAMSENPAK_C_API const char* TamsenpakErrorName(TamsenpakError error) {
  // TAMSENPAK_OK maps to an empty string. TAMSENPAK_EOTHER and any value outside the enum fall
  // through to "EOther".
  switch (error) {
    case TAMSENPAK_OK:
      return "";
    case TAMSENPAK_EZERODIVIDE:
      return "EZeroDivide";
    case TAMSENPAK_EINVALIDOP:
      return "EInvalidOp";
    case TAMSENPAK_EOVERFLOW:
      return "EOverflow";
    case TAMSENPAK_EARGUMENT:
      return "EArgument";
    case TAMSENPAK_EOTHER:
      break;
  }
  return "EOther";
}

// Together with TamsenpakContractCode, this lets a C caller walk ContractCodeArray by index, from
// 0 up to this count.
TAMSENPAK_C_API size_t TamsenpakContractCodeCount(void) {
  return tamsenpak::ContractCodeArray.size();
}

TAMSENPAK_C_API int TamsenpakContractCode(size_t index, const char** name,
                                          const char** class_name) {
  // An index past the end returns 0 and leaves both outputs untouched; a found index returns 1.
  // Either output pointer may be null to skip that output.
  if (index >= tamsenpak::ContractCodeArray.size()) return 0;
  if (name != nullptr) *name = tamsenpak::ContractCodeArray[index].Name;
  if (class_name != nullptr) *class_name = tamsenpak::ContractCodeArray[index].ClassName;
  return 1;
}
