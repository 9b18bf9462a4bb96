#pragma once

#include <functional>
#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"

namespace kavro::testing {

/// What a command run in this process left behind.
struct CommandRun {
  int exitCode = 0;  ///< the outcome's status
  std::string out;   ///< everything written to standard output, the outcome's message included
  std::string err;   ///< everything written to standard error, the outcome's message included
};

/// Runs `command` with a captured console passed in and every module-level writer sent to it,
/// then prints the outcome there and ends a status line still shown, as main does before the
/// process ends. The command may talk to a FakeService of the test.
CommandRun RunCommand(const std::function<base::Outcome(base::Console&)>& command);

}  // namespace kavro::testing
