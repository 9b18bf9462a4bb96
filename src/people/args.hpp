#pragma once

#include "common/args/args.hpp"

namespace kavro::people {

/// The package names `--packages` accepts, in the order the help lists them.
inline const std::vector<std::string> kPackages = {
    "*",         "base",   "kavroIndicators", "dostraIndicators",
    "companies", "shares", "realEstate",      "socials"};

/// Declares `download` under `parent` (the `people` command).
common::Declared<common::DownloadArgs> SetUpDownloadArgs(cli::Command& parent,
                                                         const common::GlobalArgs& global);

}  // namespace kavro::people
