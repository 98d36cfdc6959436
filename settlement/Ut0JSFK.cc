// Settlement records and base class; registration of TJSFK with the class registry. The
// initialisation counter is touched only by the thread that loads and unloads the library.
#include "Ut0JSFK.h"

#include "runtime/class_registry.h"

namespace tamsenpak {
namespace {

const TJSFKClassInfo kJSFKClass{
    {"TJSFK", TPersistent::StaticClass()},
    [](const TMoneyField& AMoneyField) -> TJSFK* { return new TJSFK(AMoneyField); }};

// Zero while not initialised, negative by the number of open initialisations.
int g_initialization_counter = 0;

}  // namespace

TTJSFKClass TTJSFKClass::FromClass(TClass cls) {
  if (cls == nullptr || !InheritsFrom(cls, &kJSFKClass)) return TTJSFKClass();
  return TTJSFKClass(static_cast<const TJSFKClassInfo*>(cls));
}

std::unique_ptr<TJSFK> TTJSFKClass::Create(const TMoneyField& AMoneyField) const {
  return std::unique_ptr<TJSFK>(info_->create(AMoneyField));
}

TJSFK::TJSFK(const TMoneyField& AMoneyField) { FullMoneyField(AMoneyField); }

std::unique_ptr<TJSFK> TJSFK::Create(const TMoneyField& AMoneyField) {
  return std::make_unique<TJSFK>(AMoneyField);
}

TTJSFKClass TJSFK::StaticClass() { return TTJSFKClass(&kJSFKClass); }
TClass TJSFK::ClassType() const { return &kJSFKClass; }

void TJSFK::FullMoneyField(const TMoneyField& AMoneyField) { FMoneyField = AMoneyField; }

void TJSFK::JSCash() {
  FCashJS.FUnitPrice = Currency::FromRaw(10000);
  FCashJS.FCashPayed = FMoneyField.MoneyDelivery;
}

void TJSFK::JSCashOfBack() {
  FCashOfBack.FMemo.clear();  // keeps its buffer for the next memo
  FCashOfBack.FCashSum = Currency();
  FCashOfBack.FIsCashPropity = Currency();
  FCashOfBack.FCashZDL = Currency();
  FCashOfBack.FCashCZZS = Currency();
  FCashOfBack.FCashGZZS = Currency();
  FCashOfBack.FCashIncrement = Currency();
}

void Ut0JSFKInitialization() {
  if (g_initialization_counter != 0) {
    --g_initialization_counter;
    return;
  }
  RegisterClasses({TPersistentClass(&kJSFKClass)});
  --g_initialization_counter;  // only once the registry took it, so a failed start can retry
}

void Ut0JSFKFinalization() {
  if (g_initialization_counter == 0) return;  // not initialised: nothing to balance
  if (++g_initialization_counter == 0) UnRegisterClasses({TPersistentClass(&kJSFKClass)});
}

}  // namespace tamsenpak
