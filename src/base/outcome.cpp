/*
 * Prints a command's closing message on its chosen stream; kOut and kErr skip an empty message,
 * while kLog always writes a timestamped line.
 */
#include "base/outcome.hpp"

#include "base/log.hpp"

namespace kavro::base {

void Print(const Outcome& outcome, Console& console) {
  switch (outcome.stream) {
    case Outcome::Stream::kOut:
      if (!outcome.message.empty()) console.Out(outcome.message);
      break;
    case Outcome::Stream::kErr:
      if (!outcome.message.empty()) console.Err(outcome.message);
      break;
    case Outcome::Stream::kLog: console.Err(LogLine(outcome.message)); break;
  }
}

}  // namespace kavro::base
