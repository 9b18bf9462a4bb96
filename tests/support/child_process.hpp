#pragma once

#include <functional>
#include <string>

namespace kavro::testing {

/// What a body run in a child process left behind.
struct ChildResult {
  int exitCode = -1;  ///< the exit status; -1 when the child was killed by a signal
  std::string out;    ///< everything written to standard output
  std::string err;    ///< everything written to standard error
};

/// Runs `body` in a forked child with standard output and error captured, and waits for it.
/// A body that returns ends the child with status 0, so commands that end the process with
/// base::Exit and those that return can be checked alike. The child may talk to a
/// FakeService of the parent.
ChildResult RunInChild(const std::function<void()>& body);

}  // namespace kavro::testing
