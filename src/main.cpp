// kavro: the command tree, the parse, and the dispatch to the selected command's entry.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/outcome.hpp"
#include "base/run_context.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "command_tree.hpp"

namespace {

using namespace kavro;

std::string baseName(const char* path) {
  std::string name = path != nullptr ? path : "kavro";
  size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

base::Outcome run(int argc, char** argv, const base::RunContext& runContext) {
  base::Console& console = runContext.console;
  base::InstallTempFileCleanup();
  CommandTree tree;
  // A command the parser could select with nothing to run is a fault of this program: refused
  // before any command line is read, whatever it asks for.
  if (std::vector<std::string> missing = tree.app.WithoutEntry(); !missing.empty()) {
    return base::Outcome::Failure(
        base::Outcome::Stream::kErr,
        fmt::format("{}: error: no entry for {}\n", baseName(argv[0]), base::Join(missing, ", ")));
  }
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  cli::ParseResult parsed = tree.app.Parse(words, runContext.surroundings.errColumns);
  switch (parsed.outcome) {
    case cli::ParseResult::Outcome::Help:
    case cli::ParseResult::Outcome::Version:
      console.Err(parsed.text);
      return base::Outcome::Success();
    case cli::ParseResult::Outcome::Print:
      console.Out(parsed.text);
      return base::Outcome::Success();
    case cli::ParseResult::Outcome::Failed:
      return base::Outcome::Failure(
          base::Outcome::Stream::kErr,
          fmt::format("{}: error: {}, try --help\n", baseName(argv[0]), parsed.error.text()));
    case cli::ParseResult::Outcome::Run: break;
  }
  return parsed.command->Run(runContext);
}

}  // namespace

// The one place the process ends: every command returns its outcome here.
int main(int argc, char** argv) {
  // The run's surroundings are read here once; nothing below asks the environment or the
  // terminal again.
  const base::Surroundings surroundings = base::Surroundings::OfProcess();
  base::StdioConsole console(surroundings.outOnTerminal);
  const base::RunContext runContext{console, surroundings, &std::cin, {}};
  base::Outcome outcome;
  try {
    outcome = run(argc, argv, runContext);
  } catch (...) {
    outcome = base::Outcome::Failure(
        base::Outcome::Stream::kErr,
        fmt::format("{}: error: {}\n", baseName(argv[0]), base::DescribeCurrentException()));
  }
  base::Print(outcome, console);
  base::Exit(console, outcome.status);
}
