#pragma once

// Pieces of the help layout shared by the compact and long help, the manual page and the
// completion script.
#include <functional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace kavro::cli {

/// Greedy word wrap; a word longer than `width` stands on a line of its own.
std::vector<std::string> Wrap(const std::string& text, size_t width);

/// What follows a command's path on a usage line: its required options, "[<flags>]" when it
/// has further visible ones, its arguments ("--customer-portfolio=CUSTOMER-PORTFOLIO [<flags>]
/// <input>").
std::string Summary(const Command& command);

/// "-p, --packages=* ...": the short and long name with the value placeholder; `alignLong`
/// indents an option without a short name as if it had one.
std::string FlagLabel(const Option& option, bool alignLong);

/// "<input>", or "[<command>]" when optional.
std::string ArgumentLabel(const Argument& argument);

/// Calls `visit` for every command below `parent` that is not hidden, depth first, in the
/// order of declaration; nothing below a hidden command.
void ForEachVisible(const Command& parent, const std::function<void(const Command&)>& visit);

}  // namespace kavro::cli
