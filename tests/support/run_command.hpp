#pragma once

#include <functional>
#include <sstream>
#include <stop_token>
#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "base/run_context.hpp"

namespace kavro::testing {

/// A run context of a test, and what it refers to: a captured console, the surroundings given
/// (by default: no terminal, colours, /tmp), `answers` as the answers to its questions, and
/// `stop` as its stop request. Neither copied nor moved: the context refers to the members.
struct TestRun {
  explicit TestRun(base::Surroundings surroundings = {}, std::string answers = {},
                   std::stop_token stop = {})
      : answerStream(std::move(answers)),
        context{console, std::move(surroundings), &answerStream, std::move(stop)} {}
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

  base::CapturedConsole console;
  std::istringstream answerStream;
  base::RunContext context;
};

/// What a command run in this process left behind.
struct CommandRun {
  int exitCode = 0;  ///< the outcome's status
  std::string out;   ///< everything written to standard output, the outcome's message included
  std::string err;   ///< everything written to standard error, the outcome's message included
};

/// Runs `command` in a TestRun made of `surroundings`, `answers` and `stop`, then prints the
/// outcome on its console and ends a status line still shown, as main does before the process
/// ends. The command may talk to a FakeService of the test.
CommandRun RunCommand(const std::function<base::Outcome(const base::RunContext&)>& command,
                      base::Surroundings surroundings = {}, std::string answers = {},
                      std::stop_token stop = {});

}  // namespace kavro::testing
