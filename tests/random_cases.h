// Drawing generated cases from a seeded generator, so that a failing case
// comes back on every run.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace haldrin::test {

// One of `from`, which must not be empty.
inline std::string pick(std::mt19937& rng,
                        const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(
      rng)];
}

// A number from 0 to n - 1.
inline int below(std::mt19937& rng, int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

} // namespace haldrin::test
