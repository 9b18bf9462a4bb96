#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavro::people {

/// The package names `--packages` accepts, in the order the help lists them.
inline const std::vector<std::string> kPackages = {
    "*",         "base",   "kavroIndicators", "dostraIndicators",
    "companies", "shares", "realEstate",      "socials"};

/// The page size of --pagesize when none is given.
inline constexpr std::int64_t kDefaultPageSize = 100'000;

}  // namespace kavro::people
