// Dotted version comparison: missing and non-numeric parts count as 0.
#include "utils/version_compare.h"

#include <gtest/gtest.h>

#include <tuple>

// Each row gives two versions and the expected sign: 2.1.99 sorts below 2.1.105 because 99 < 105
// as numbers, and 2.x.200 beats 2.0.199 in the third part.
TEST(VersionCompare, OrdersDottedVersionsByNumber) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"2.1.105", "2.1.105", 0}, {"2.1.105.0", "2.1.105", 0}, {"2.1.99", "2.1.105", -1},
      {"2.2", "2.1.105", 1},     {"", "2.1.105", -1},         {"", "0.0", 0},
      {"2.x.200", "2.0.199", 1}, {"10.0", "9.9.9", 1},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(utils::CompareVersion(a, b), expected) << a << " vs " << b;
}
