#include "common/upload/confirmation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <istream>

#include "base/console.hpp"
#include "base/text.hpp"

namespace kavro::common {

Confirmation askForConfirmation(base::Console& console, const std::string& s, std::istream& in) {
  for (;;) {
    console.Out(fmt::format("{} [y/n]: ", s));
    std::string line;
    std::getline(in, line);
    // An answer without its line end means the input is gone: asking again would loop forever.
    if (in.eof() || in.fail()) {
      return {false, base::Error::Abort(in.bad() ? "read error on standard input" : "EOF")};
    }
    std::string answer(base::TrimSpace(line));
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (answer == "y" || answer == "yes") return {true, {}};
    if (answer == "n" || answer == "no") return {false, {}};
  }
}

}  // namespace kavro::common
