// The contract kinds and the catalogue of contract display names. Each kind is a direct
// subclass of TJSFK that adds no fields and overrides JSCash and JSCashOfBack. Objects are used
// by one thread at a time; the catalogue is a constant.
#pragma once

#include <array>
#include <memory>

#include "Ut0JSFK.h"

namespace tamsenpak {

// One catalogue entry: a contract's display name (UTF-8) and the class name of its kind.
struct TContractNameCode {
  const char* Name;
  const char* ClassName;
};

// "宣传品合同" -> "TJSFKXCP". The library never reads it; it is there for clients.
extern TAMSENPAK_API const std::array<TContractNameCode, 1> ContractCodeArray;

// Promotional materials: the base settlement and the empty rebate.
class TAMSENPAK_API TJSFKXCP : public TJSFK {
 public:
  using TJSFK::TJSFK;
  static std::unique_ptr<TJSFKXCP> Create(const TMoneyField& AMoneyField);
  static TTJSFKClass StaticClass();
  TClass ClassType() const override;

  void JSCash() override;
  void JSCashOfBack() override;
};

// Rate 5.2 with surcharges of 0.2 for a contract that is not money-first and for IsFB; the
// rebate pays 0.2 per copy ordered above each edition's target plus the free share at the rate.
class TAMSENPAK_API TJSFKPEMO142 : public TJSFK {
 public:
  using TJSFK::TJSFK;
  static std::unique_ptr<TJSFKPEMO142> Create(const TMoneyField& AMoneyField);
  static TTJSFKClass StaticClass();
  TClass ClassType() const override;

  void JSCash() override;
  void JSCashOfBack() override;
};

// Fixed rate 9.0 on the copies less the free share; nothing given back.
class TAMSENPAK_API TJSFKBEGO142 : public TJSFK {
 public:
  using TJSFK::TJSFK;
  static std::unique_ptr<TJSFKBEGO142> Create(const TMoneyField& AMoneyField);
  static TTJSFKClass StaticClass();
  TClass ClassType() const override;

  void JSCash() override;
  void JSCashOfBack() override;

 protected:
  // Rebate tier 0..4 of an amount: below 1000, from 1000, 5000, 10000 and 20000 on. Reads
  // nothing of the object; no computation of the library uses it.
  Integer GetBackDiscount(Currency amount) const;
};

// The base settlement and the empty rebate.
class TAMSENPAK_API TJSFKVIKA142 : public TJSFK {
 public:
  using TJSFK::TJSFK;
  static std::unique_ptr<TJSFKVIKA142> Create(const TMoneyField& AMoneyField);
  static TTJSFKClass StaticClass();
  TClass ClassType() const override;

  void JSCash() override;
  void JSCashOfBack() override;
};

// Rate 4.0 to 5.0 by the volume tier of the net count, plus 0.2 when not money-first, on all
// copies; the free share comes back at the same kind of rate.
class TAMSENPAK_API TJSFKRATU142 : public TJSFK {
 public:
  using TJSFK::TJSFK;
  static std::unique_ptr<TJSFKRATU142> Create(const TMoneyField& AMoneyField);
  static TTJSFKClass StaticClass();
  TClass ClassType() const override;

  void JSCash() override;
  void JSCashOfBack() override;
};

// Unit initialisation and finalisation, nested and counted like those of TJSFK: registers and
// withdraws the five kinds in one call each. Called on the loading thread only.
void Ut0JSFKConcreteInitialization();
void Ut0JSFKConcreteFinalization();

}  // namespace tamsenpak
