#pragma once

#include <string>
#include <string_view>

#include "common/args/args.hpp"

namespace kavro::common {

/// The token as it may be shown: its first 6 bytes (all of it when shorter) and "****".
std::string GetPeekableToken(std::string_view token);

/// Unless silent: "Client version: ...", "Using API token: <peekable>", an empty line, on
/// standard error.
void PrintVerboseVersionInfo(const GlobalArgs& global);

}  // namespace kavro::common
