/* C interface of the settlement library, for programs that load it with dlopen.
 *
 * Load the library, call Initialize, find a class by name, create objects from an input record,
 * run the two computations, read the results, free the objects, call Finalize, unload. Objects
 * are used by one thread at a time; distinct objects may be used on distinct threads. Currency
 * values are raw integers scaled by 10000 (raw 52000 is 5.2); strings are UTF-8.
 */
#ifndef TAMSENPAK_H_
#define TAMSENPAK_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TamsenpakMoneyField {
  const char* FWSCode;      /* may be NULL for empty */
  const char* FProductType; /* may be NULL for empty */
  int64_t MoneySum;
  int64_t MoneyPay;
  int64_t MoneyDelivery;
  int64_t MoneyBreach;
  int64_t MoneySumC;
  int64_t MoneySumG;
  int32_t Discount;
  uint8_t IsMoneyPropity; /* 0 false, otherwise true */
  uint8_t IsFB;
  int32_t FreePaper;
  int64_t UnitPrice;
  int64_t Indicator1;
  int64_t Indicator2;
} TamsenpakMoneyField;

typedef struct TamsenpakCashJS {
  int64_t FCountSum;
  int64_t FCountSum2;
  int64_t FUnitPrice;
  int64_t FCashPay;
  int64_t FCashPayed;
} TamsenpakCashJS;

typedef struct TamsenpakCashOfBack {
  const char* FMemo; /* owned by the object; valid until its next JSCashOfBack or its free */
  int64_t FCashSum;
  int64_t FIsCashPropity;
  int64_t FCashZDL;
  int64_t FCashCZZS;
  int64_t FCashGZZS;
  int64_t FCashIncrement;
} TamsenpakCashOfBack;

/* Result of an operation. The three faults stop a computation at the failing step: fields of
 * earlier steps keep their new values, the others their old ones. */
typedef enum TamsenpakError {
  TAMSENPAK_OK = 0,
  TAMSENPAK_EZERODIVIDE = 1,
  TAMSENPAK_EINVALIDOP = 2,
  TAMSENPAK_EOVERFLOW = 3,
  TAMSENPAK_EARGUMENT = 4, /* a NULL object or record */
  TAMSENPAK_EOTHER = 5     /* out of memory or another unexpected failure */
} TamsenpakError;

typedef struct TamsenpakClass TamsenpakClass;   /* a registered contract kind */
typedef struct TamsenpakObject TamsenpakObject; /* a settlement object */

/* Entry points of the loading host. Nested, balanced calls register the six class names at the
 * first Initialize and withdraw them at the last Finalize. Call them on the loading thread. */
void Initialize(void);
void Finalize(void);

typedef struct TamsenpakUnitEntry {
  const char* name;
  void (*initialization)(void); /* may be NULL */
  void (*finalization)(void);   /* may be NULL */
} TamsenpakUnitEntry;

typedef struct TamsenpakPackageInfo {
  size_t unit_count;
  const TamsenpakUnitEntry* units; /* in initialisation order */
  size_t type_count;
  const char* const* type_names; /* the published types, in order */
  size_t contains_count;
  const char* const* contains; /* the units the library contains */
  size_t required_count;
  const char* const* required; /* the runtime libraries it needs */
} TamsenpakPackageInfo;

/* The descriptor that Initialize and Finalize walk. Static; never NULL. */
const TamsenpakPackageInfo* GetPackageInfoTable(void);

/* "1.9.0.0" and "1.0.0.0"; static strings. Also stored in the file as the ELF note "Tamsenpak". */
const char* TamsenpakFileVersion(void);
const char* TamsenpakProductVersion(void);

/* The registered contract kind (TJSFK or a descendant) named `name`, or NULL. */
const TamsenpakClass* TamsenpakFindClass(const char* name);
const char* TamsenpakClassName(const TamsenpakClass* cls);

/* A new object of class `cls` holding a copy of `field`; NULL on a NULL argument or no memory.
 * Free it with TamsenpakFree before Finalize. */
TamsenpakObject* TamsenpakCreate(const TamsenpakClass* cls, const TamsenpakMoneyField* field);
void TamsenpakFree(TamsenpakObject* object);

/* Replaces the object's input; results stay until the next computation. */
TamsenpakError TamsenpakFullMoneyField(TamsenpakObject* object, const TamsenpakMoneyField* field);

TamsenpakError TamsenpakJSCash(TamsenpakObject* object);
TamsenpakError TamsenpakJSCashOfBack(TamsenpakObject* object);

/* Read the result records as they stand; write CashJS as a whole record. */
TamsenpakError TamsenpakGetCashJS(const TamsenpakObject* object, TamsenpakCashJS* out);
TamsenpakError TamsenpakSetCashJS(TamsenpakObject* object, const TamsenpakCashJS* value);
TamsenpakError TamsenpakGetCashOfBack(const TamsenpakObject* object, TamsenpakCashOfBack* out);

/* "EZeroDivide", "EInvalidOp", "EOverflow" for the faults, "" for TAMSENPAK_OK. */
const char* TamsenpakErrorName(TamsenpakError error);

/* The catalogue ContractCodeArray: display name -> class name, both UTF-8. */
size_t TamsenpakContractCodeCount(void);
/* Fills `name` and `class_name` for entry `index`; 0 when `index` is out of range. */
int TamsenpakContractCode(size_t index, const char** name, const char** class_name);

#ifdef __cplusplus
}
#endif

#endif /* TAMSENPAK_H_ */
