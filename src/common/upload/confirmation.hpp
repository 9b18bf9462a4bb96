#pragma once

#include <iosfwd>
#include <string>

namespace kavro::common {

/// Asks the yes/no question `s` on standard output ("<s> [y/n]: ") and reads answers from `in`
/// until one is, trimmed and in any case, "y"/"yes" (true) or "n"/"no" (false). When the input
/// ends or fails before a line end, logs the failure and ends the process with status 1.
bool askForConfirmation(const std::string& s, std::istream& in);

}  // namespace kavro::common
