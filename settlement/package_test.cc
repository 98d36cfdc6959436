// The built library file: its versions read from the file itself, the entry points and their
// nesting, the descriptor, and which symbols it exports.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library_test_util.h"

namespace tamsenpak {
namespace {

using testing::Library;

// Both strings stay empty when the file is not ELF or carries no matching note.
struct FileVersions {
  std::string file, product;
};

// Reads the "Tamsenpak" ELF note from the file's section headers, without loading it.
FileVersions VersionsFromFile(const char* path) {
  // The whole file is read into memory; headers are copied out with memcpy because offsets inside
  // the byte buffer need not be aligned for the ELF structs.
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  FileVersions found;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return found;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // A file that does not start with the ELF magic returns the empty versions.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return found;
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, bytes.data() + header.e_shoff + i * header.e_shentsize, sizeof section);
    // Only note sections are walked; each note is a header, then the name padded to a multiple of
    // 4 bytes, then the descriptor padded likewise.
    if (section.sh_type != SHT_NOTE) continue;
    for (std::size_t at = section.sh_offset;
         at + sizeof(Elf64_Nhdr) <= section.sh_offset + section.sh_size;) {
      Elf64_Nhdr note;
      std::memcpy(&note, bytes.data() + at, sizeof note);
      const char* name = bytes.data() + at + sizeof note;
      // The name length is rounded up to 4: a name size of 10 ("Tamsenpak" plus its NUL) takes 12
      // bytes, so the descriptor starts 12 bytes after the note header.
      const char* desc = name + ((note.n_namesz + 3) & ~3u);
      // Matches the note written by package.cc: name size 10 and a 32-byte descriptor holding two
      // 16-byte NUL-padded strings; strnlen stops at the padding, or at 16 if a version fills its
      // slot.
      if (note.n_namesz == 10 && std::strcmp(name, "Tamsenpak") == 0 && note.n_descsz == 32) {
        found.file.assign(desc, strnlen(desc, 16));
        found.product.assign(desc + 16, strnlen(desc + 16, 16));
      }
      // Steps past the padded descriptor to the next note: with n_descsz 32 it begins 32 bytes
      // after desc.
      at = static_cast<std::size_t>(desc - bytes.data()) + ((note.n_descsz + 3) & ~3u);
    }
  }
  return found;
}

// The versions come from the file alone, without dlopen, and must equal the strings that the
// exported version functions return.
TEST(PackageTest, VersionsAreReadableFromTheFileWithoutLoadingIt) {
  const FileVersions versions = VersionsFromFile(TAMSENPAK_LIBRARY);
  EXPECT_EQ(versions.file, "1.9.0.0");
  EXPECT_EQ(versions.product, "1.0.0.0");
}

TEST(PackageTest, VersionsAreReadableThroughTheLibrary) {
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  EXPECT_STREQ(TAMSENPAK_SYMBOL(library, TamsenpakFileVersion)(), "1.9.0.0");
  EXPECT_STREQ(TAMSENPAK_SYMBOL(library, TamsenpakProductVersion)(), "1.0.0.0");
}

// Mapping the library registers none of the six classes; the first of two nested Initialize calls
// registers all six, the first Finalize keeps them while one Initialize is still open, and the
// second withdraws them.
TEST(PackageTest, InitializeRegistersOnceAndTheBalancingFinalizeWithdraws) {
  const char* const names[] = {"TJSFK",        "TJSFKXCP",     "TJSFKPEMO142",
                               "TJSFKBEGO142", "TJSFKVIKA142", "TJSFKRATU142"};
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  auto initialize = TAMSENPAK_SYMBOL(library, Initialize);
  auto finalize = TAMSENPAK_SYMBOL(library, Finalize);
  auto find = TAMSENPAK_SYMBOL(library, TamsenpakFindClass);
  auto class_name = TAMSENPAK_SYMBOL(library, TamsenpakClassName);

  // Checked before Initialize, because the constructor run at mapping only joins the module list
  // and must not register classes.
  for (const char* name : names) EXPECT_EQ(find(name), nullptr) << "mapped only: " << name;
  initialize();
  initialize();
  for (const char* name : names) {
    ASSERT_NE(find(name), nullptr) << name;
    EXPECT_STREQ(class_name(find(name)), name);
  }
  finalize();
  for (const char* name : names) EXPECT_NE(find(name), nullptr) << "one still open: " << name;
  finalize();
  for (const char* name : names) EXPECT_EQ(find(name), nullptr) << "finalised: " << name;
}

// The C++ entry points, found by their mangled names, share one nesting count with the C ones: a
// PackageLoad is balanced by Finalize, and an Initialize by PackageUnload.
TEST(PackageTest, QualifiedEntryPointsAreTheSameOperations) {
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  auto load = reinterpret_cast<void (*)()>(library.Symbol("_ZN9tamsenpak11PackageLoadEv"));
  auto unload = reinterpret_cast<void (*)()>(library.Symbol("_ZN9tamsenpak13PackageUnloadEv"));
  auto table = reinterpret_cast<const TamsenpakPackageInfo* (*)()>(
      library.Symbol("_ZN9tamsenpak19GetPackageInfoTableEv"));
  ASSERT_NE(load, nullptr);
  ASSERT_NE(unload, nullptr);
  ASSERT_NE(table, nullptr);
  // Both descriptor functions must return the address of the same static table.
  EXPECT_EQ(table(), TAMSENPAK_SYMBOL(library, GetPackageInfoTable)());
  auto find = TAMSENPAK_SYMBOL(library, TamsenpakFindClass);
  load();
  EXPECT_NE(find("TJSFKBEGO142"), nullptr);
  TAMSENPAK_SYMBOL(library, Finalize)();  // balances PackageLoad
  EXPECT_EQ(find("TJSFKBEGO142"), nullptr);
  TAMSENPAK_SYMBOL(library, Initialize)();
  unload();
  EXPECT_EQ(find("TJSFKBEGO142"), nullptr);
}

// A client that has settled with the library and freed everything can unload it: writing a memo
// or failing a computation must leave nothing behind that keeps the file mapped.
TEST(PackageTest, UnloadingAfterComputingUnmapsTheLibrary) {
  {
    // The Library lives in its own scope, so its destructor calls dlclose before the RTLD_NOLOAD
    // check below.
    Library library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    TAMSENPAK_SYMBOL(library, Initialize)();
    TamsenpakMoneyField field{};
    field.MoneySum = 500000000;  // 50000: a rebate, so a memo is written
    // Raw values are scaled by 10000: 100000 is a unit price of 10 and 500000000 a sum of 50000,
    // the same figures as the unit tests' sample record.
    field.UnitPrice = 100000;
    field.FreePaper = 10;
    auto find = TAMSENPAK_SYMBOL(library, TamsenpakFindClass);
    // Both kinds that write a memo are run, so the memo strings they hold are created and freed
    // before the library is unloaded.
    for (const char* kind : {"TJSFKPEMO142", "TJSFKRATU142"}) {
      TamsenpakObject* object = TAMSENPAK_SYMBOL(library, TamsenpakCreate)(find(kind), &field);
      ASSERT_NE(object, nullptr) << kind;
      EXPECT_EQ(TAMSENPAK_SYMBOL(library, TamsenpakJSCashOfBack)(object), TAMSENPAK_OK);
      TamsenpakCashOfBack back{};
      TAMSENPAK_SYMBOL(library, TamsenpakGetCashOfBack)(object, &back);
      EXPECT_STRNE(back.FMemo, "") << kind;
      TAMSENPAK_SYMBOL(library, TamsenpakFree)(object);
    }
    // A zero unit price makes RATU142's JSCash report TAMSENPAK_EZERODIVIDE; the failed
    // computation must leave nothing behind either.
    field.UnitPrice = 0;
    TamsenpakObject* failing =
        TAMSENPAK_SYMBOL(library, TamsenpakCreate)(find("TJSFKRATU142"), &field);
    EXPECT_EQ(TAMSENPAK_SYMBOL(library, TamsenpakJSCash)(failing), TAMSENPAK_EZERODIVIDE);
    TAMSENPAK_SYMBOL(library, TamsenpakFree)(failing);
    TAMSENPAK_SYMBOL(library, Finalize)();
  }
  // RTLD_NOLOAD returns a handle only if the library is still mapped, so null means the last
  // dlclose unmapped it; a handle that is returned is closed again so it adds no reference for
  // later tests.
  void* still_mapped = dlopen(TAMSENPAK_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still_mapped, nullptr);
  if (still_mapped != nullptr) dlclose(still_mapped);
}

// The unit list gives initialisation order, Runtime first, and the type and contents lists must
// keep the order of the tables in package.cc.
TEST(PackageTest, DescriptorListsUnitsTypesAndContents) {
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const TamsenpakPackageInfo* info = TAMSENPAK_SYMBOL(library, GetPackageInfoTable)();
  ASSERT_NE(info, nullptr);
  std::vector<std::string> units;
  for (std::size_t i = 0; i < info->unit_count; ++i) units.emplace_back(info->units[i].name);
  EXPECT_EQ(units, (std::vector<std::string>{"Runtime", "Ut0JSFK", "Ut0JSFKConcrete"}));
  std::vector<std::string> types(info->type_names, info->type_names + info->type_count);
  EXPECT_EQ(types,
            (std::vector<std::string>{"TMoneyField", "TCashOfBack", "TCashJS", "TJSFK",
                                      "TTJSFKClass", "TJSFKPEMO142", "TJSFKRATU142", "TJSFKBEGO142",
                                      "TJSFKXCP", "TJSFKVIKA142", "TContractNameCode"}));
  std::vector<std::string> contains(info->contains, info->contains + info->contains_count);
  EXPECT_EQ(contains,
            (std::vector<std::string>{"Tamsenpak", "Ut0JSFK", "Startup", "Ut0JSFKConcrete"}));
}

// The listed public entry points and C++ symbols must resolve through dlsym, while the listed
// internal helpers must not be visible from outside the library.
TEST(PackageTest, ExportsTheInterfacesAndHidesTheInternals) {
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  for (const char* exported :
       {"Initialize", "Finalize", "GetPackageInfoTable", "TamsenpakJSCash",
        "_ZN9tamsenpak17ContractCodeArrayE", "_ZN9tamsenpak12TJSFKRATU1426JSCashEv",
        "_ZN9tamsenpak15RegisterClassesESt4spanIKPKNS_10TClassInfoELm18446744073709551615EE"}) {
    EXPECT_NE(library.Symbol(exported), nullptr) << exported;
  }
  for (const char* hidden : {"_ZN9tamsenpak21Ut0JSFKInitializationEv",
                             "_ZN9tamsenpak14RegisterModuleEPNS_11TModuleInfoE",
                             "_ZN9tamsenpak19LoadDecimalSeparatorFromLocaleEv"}) {
    EXPECT_EQ(library.Symbol(hidden), nullptr) << hidden;
  }
}

}  // namespace
}  // namespace tamsenpak
