#include "support/run_command.hpp"

namespace kavro::testing {

CommandRun RunCommand(const std::function<base::Outcome(base::Console&)>& command) {
  base::CapturedConsole console;
  base::Outcome outcome;
  {
    base::Redirect redirect(console);
    outcome = command(console);
    base::Print(outcome, console);
    console.Flush();
  }
  return {outcome.status, console.out(), console.err()};
}

}  // namespace kavro::testing
