#pragma once

#include <iosfwd>
#include <string>

#include "base/console.hpp"
#include "base/error.hpp"

namespace kavro::common {

/// The answer to a yes/no question, or why there is none.
struct Confirmation {
  bool yes = false;
  base::Error error;
};

/// Asks the yes/no question `s` on standard output of `console` ("<s> [y/n]: ") and reads answers
/// from `in` until one is, trimmed and in any case, "y"/"yes" or "n"/"no". When the input ends or
/// fails before a line end, the error aborts the run ("EOF", or "read error on standard input").
Confirmation askForConfirmation(base::Console& console, const std::string& s, std::istream& in);

}  // namespace kavro::common
