#pragma once

#include <string>
#include <string_view>

#include "common/args.hpp"

namespace kavro::common {

/// The token as it may be shown: its first 6 bytes (all of it when shorter) and "****".
std::string GetPeekableToken(std::string_view token);

/// Unless silent: "Client version: ...", "Using API token: <peekable>", an empty line, on
/// standard error.
void PrintVerboseVersionInfo(const GlobalArgs& global);

/// The local time now as "20240307_090502".
std::string GetTimeStamp();

}  // namespace kavro::common
