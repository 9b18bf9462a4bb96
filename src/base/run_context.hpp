#pragma once

#include <iosfwd>
#include <stop_token>
#include <string>

#include "base/console.hpp"

namespace kavro::base {

/// What the process's surroundings say about how a run should behave, read once at start-up
/// so that no code below main asks the environment or the terminal itself.
struct Surroundings {
  /// Directory of temporary files: TMPDIR when set and not empty, else /tmp.
  std::string tempDir = "/tmp";
  /// NO_COLOR set and not empty: plain text only.
  bool noColor = false;
  bool outOnTerminal = false;  ///< standard output is a terminal
  bool errOnTerminal = false;  ///< standard error is a terminal
  /// Columns of the terminal on standard error; 80 when it is none or does not say.
  int errColumns = 80;

  /// The surroundings of this process: its environment and its standard streams.
  static Surroundings OfProcess();
};

/// One run of a command: where it prints, its surroundings, where it reads the answers to its
/// questions from, and a stop that whoever started the run may request (a first interrupt
/// does the same). Made once in main and passed down by reference to the commands and from
/// them to what they call; a test makes its own around a CapturedConsole. The console and the
/// answers stream must outlive the context.
struct RunContext {
  Console& console;
  Surroundings surroundings;
  /// The answers to a question (the deletion of versions); null reads as no answer at all.
  std::istream* answers = nullptr;
  /// A request to stop the run's work as a first interrupt would.
  std::stop_token stop;

  /// The same run printing to `other` instead (a console that keeps standard output aside).
  RunContext With(Console& other) const { return RunContext{other, surroundings, answers, stop}; }
};

}  // namespace kavro::base
