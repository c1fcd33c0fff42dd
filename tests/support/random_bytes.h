// Reproducible pseudo-random payloads for transfer tests.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace tarvale::testing {

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace tarvale::testing
