// Type parameters for suites that run once on an embedded term database and
// once on one of the loopback Firebird server:
//   TYPED_TEST_SUITE(MySuite, testing_support::TermPlaces, testing_support::TermPlaceName);
// and Where::kAt in the fixture gives StartWithTermDatabase its place.
#ifndef VELKARO_TESTS_TERM_PLACES_H_
#define VELKARO_TESTS_TERM_PLACES_H_

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "tests/server_process.h"

namespace testing_support {

struct Embedded {
  static constexpr TermDatabaseAt kAt = TermDatabaseAt::kDataFolder;
};
struct ThroughServer {
  static constexpr TermDatabaseAt kAt = TermDatabaseAt::kLoopbackServer;
};
struct TermPlaceName {
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, Embedded> ? "Embedded" : "ThroughServer";
  }
};
using TermPlaces = ::testing::Types<Embedded, ThroughServer>;

}  // namespace testing_support

#endif  // VELKARO_TESTS_TERM_PLACES_H_
