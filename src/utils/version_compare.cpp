// Dotted version comparison.
#include "utils/version_compare.h"

#include <algorithm>
#include <vector>

#include "utils/text.h"

namespace utils {

// Compares part by part as numbers and stops at the first difference, so 1.10 is higher than 1.9,
// and 1.2 equals 1.2.0.
int CompareVersion(const std::string& a, const std::string& b) {
  auto number = [](const std::vector<std::string>& list, size_t i) -> long long {
    if (i >= list.size() || list[i].empty()) return 0;
    for (char c : list[i]) {
      if (c < '0' || c > '9') return 0;
    }
    // Any 18 digits fit a long long, so stoll cannot throw; longer parts count as 0.
    return list[i].size() > 18 ? 0 : std::stoll(list[i]);
  };
  const auto left = SplitText(a, '.');
  const auto right = SplitText(b, '.');
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const long long x = number(left, i);
    const long long y = number(right, i);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace utils
