/*
 * Runs a command in this process against a captured console. It returns the status and everything
 * printed, including the outcome's own message, which Print writes and Flush completes.
 */
#include "support/run_command.hpp"

namespace kavro::testing {

CommandRun RunCommand(const std::function<base::Outcome(const base::RunContext&)>& command,
                      base::Surroundings surroundings, std::string answers, std::stop_token stop) {
  TestRun run(std::move(surroundings), std::move(answers), std::move(stop));
  const base::Outcome outcome = command(run.context);
  base::Print(outcome, run.console);
  run.console.Flush();
  return {outcome.status, run.console.out(), run.console.err()};
}

}  // namespace kavro::testing
