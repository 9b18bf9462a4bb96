#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/error.hpp"
#include "common/args/args.hpp"

namespace kavro::common {

/// The token as it may be shown: its first 6 bytes (all of it when shorter) and "****".
std::string GetPeekableToken(std::string_view token);

/// The most a token file may hold: a token is far shorter, and a path that leads to a device
/// without end must not be read forever.
inline constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

/// Reads the API token from the file at `path`, or from one line of `in` when `path` is "-":
/// the first line, without its line end and the blanks around it. A file that cannot be read,
/// is larger than kMaxTokenFileBytes or holds no token is an error naming the file, never the
/// token. From `in` only the token's line is taken, so a later question still reads its answer.
base::Error ReadTokenFile(const std::string& path, std::istream& in, std::string& token);

/// `text` with the token shown in its peekable form wherever it stands: as sent raw, query- or
/// path-escaped, hexadecimal escapes in either case. A token under 8 bytes is masked only where
/// it stands as a whole word (no letter, digit, "_", "-" or byte beyond ASCII right before or
/// after it): so short a token is likely part of other words ("T" in "Content-Type").
std::string MaskToken(std::string text, std::string_view token);

/// The header of every command that talks to the service, unless silent: "Client version:
/// ...", "Using API token: <peekable>", then `rest` (the command's own lines), in one piece on
/// standard error.
void PrintHeader(base::Console& console, const GlobalArgs& global, std::string_view rest);

}  // namespace kavro::common
