// The class registry: list-wise registration, lookup by name, duplicates and withdrawal.
#include "runtime/class_registry.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"

namespace tamsenpak {
namespace {

// kImpostor shares kAlpha's name but is a distinct object, and kStranger has no parent class, so
// registration refuses it.
const TClassInfo kAlpha{"TRegistryAlpha", TPersistent::StaticClass()};
const TClassInfo kBeta{"TRegistryBeta", &kAlpha};
const TClassInfo kImpostor{"TRegistryAlpha", TPersistent::StaticClass()};
const TClassInfo kStranger{"TRegistryStranger", nullptr};  // not a TPersistent

class ClassRegistryTest : public ::testing::Test {
 protected:
  // Every test class is withdrawn after each test so registrations do not carry over; withdrawing
  // classes that were never registered is ignored.
  void TearDown() override { UnRegisterClasses({&kAlpha, &kBeta, &kImpostor}); }
};

TEST_F(ClassRegistryTest, FindsRegisteredClassesByNameWithoutRegardToCase) {
  EXPECT_EQ(GetClass("TRegistryAlpha"), nullptr);
  RegisterClasses({&kAlpha, &kBeta});
  EXPECT_EQ(GetClass("TRegistryAlpha"), &kAlpha);
  EXPECT_EQ(GetClass("tregistrybeta"), &kBeta);
  EXPECT_EQ(FindClass("TREGISTRYBETA"), &kBeta);
  EXPECT_EQ(GetClass("TRegistryGamma"), nullptr);
  EXPECT_THROW(FindClass("TRegistryGamma"), EClassNotFound);
}

// The second registration adds no second entry, so one UnRegisterClasses call withdraws the class
// completely.
TEST_F(ClassRegistryTest, RegisteringTheSameClassAgainChangesNothing) {
  RegisterClasses({&kAlpha});
  RegisterClasses({&kAlpha});
  UnRegisterClasses({&kAlpha});
  EXPECT_EQ(GetClass("TRegistryAlpha"), nullptr);
}

// The clash comes second in the list: kBeta is registered before the throw, kImpostor is not, and
// kAlpha keeps its name.
TEST_F(ClassRegistryTest, RefusesANameHeldByAnotherClass) {
  RegisterClasses({&kAlpha});
  EXPECT_THROW(RegisterClasses({&kBeta, &kImpostor}), EFilerError);
  EXPECT_EQ(GetClass("TRegistryAlpha"), &kAlpha);
  EXPECT_EQ(GetClass("TRegistryBeta"), &kBeta);  // registered before the clash
}

TEST_F(ClassRegistryTest, RefusesClassesThatAreNotPersistent) {
  EXPECT_THROW(RegisterClasses({&kStranger}), EFilerError);
  EXPECT_EQ(GetClass("TRegistryStranger"), nullptr);
}

// Withdrawal goes by class, not by name: listing kImpostor, which shares kAlpha's name, leaves
// kAlpha registered.
TEST_F(ClassRegistryTest, UnregistersOnlyTheListedClasses) {
  RegisterClasses({&kAlpha, &kBeta});
  UnRegisterClasses({&kBeta, &kImpostor});
  EXPECT_EQ(GetClass("TRegistryAlpha"), &kAlpha);
  EXPECT_EQ(GetClass("TRegistryBeta"), nullptr);
}

}  // namespace
}  // namespace tamsenpak
