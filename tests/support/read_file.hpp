#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace kavro::testing {

/// The bytes of the file at `path`; "" when it cannot be read (the test's comparison then
/// shows what was missing).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kavro::testing
