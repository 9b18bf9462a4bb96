// kavro: the command tree, the parse, and the dispatch to the selected command's entry.
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/outcome.hpp"
#include "base/run_context.hpp"
#include "cli/command.hpp"
#include "command_tree.hpp"
#include "ping/ping.hpp"

namespace {

using namespace kavro;

// Far more than any picture of a horse; a name that leads to a device without end (a link to
// /dev/zero) must not make the program read forever.
constexpr std::size_t kMaxHorseBytes = 1 << 20;

// Prints "horse.txt" of the working directory as it is; a file that is missing, unreadable (a
// directory) or too large prints nothing.
base::Outcome cavallo(base::Console& console) {
  std::string bytes;
  if (!base::ReadSmallFile("horse.txt", kMaxHorseBytes, bytes)) console.Err(bytes);
  return base::Outcome::Success();
}

std::string baseName(const char* path) {
  std::string name = path != nullptr ? path : "kavro";
  size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

base::Outcome run(int argc, char** argv, const base::RunContext& runContext) {
  base::Console& console = runContext.console;
  base::InstallTempFileCleanup();
  CommandTree tree;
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

  // The collection commands come from the tree, one set per collection type.
  std::vector<CommandEntry> entries = {
      {"ping", [&](const base::RunContext& r) { return ping::Execute(tree.global, r); }},
      {"cavallo", [](const base::RunContext& r) { return cavallo(r.console); }},
  };
  entries.insert(entries.end(), tree.collectionEntries.begin(), tree.collectionEntries.end());
  for (const auto& [path, entry] : entries) {
    if (path == parsed.command) return entry(runContext);
  }
  return base::Outcome::Success();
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
