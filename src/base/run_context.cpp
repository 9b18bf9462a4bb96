#include "base/run_context.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace kavro::base {

Surroundings Surroundings::OfProcess() {
  Surroundings facts;
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') {
    facts.tempDir = dir;
  }
  // A NO_COLOR that is set and not empty asks every program for plain text.
  const char* noColor = std::getenv("NO_COLOR");
  facts.noColor = noColor != nullptr && *noColor != '\0';
  facts.outOnTerminal = ::isatty(STDOUT_FILENO) != 0;
  facts.errOnTerminal = ::isatty(STDERR_FILENO) != 0;
  winsize size{};
  if (facts.errOnTerminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    facts.errColumns = size.ws_col;
  }
  return facts;
}

}  // namespace kavro::base
