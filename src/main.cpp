// kavro: the command tree, the parse, and the dispatch to the selected command's entry.
#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "cli/command.hpp"
#include "command_tree.hpp"
#include "common/models.hpp"
#include "company/company.hpp"
#include "people/people.hpp"
#include "ping/ping.hpp"

namespace {

using namespace kavro;

// Entries of commands whose workflow is not built yet.
[[noreturn]] void notImplemented() {
  base::console::Err("not implemented yet\n");
  base::Exit(1);
}

// Prints "horse.txt" of the working directory as it is; a missing file prints nothing.
void cavallo() {
  std::ifstream file("horse.txt", std::ios::binary);
  if (!file) return;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return;
  base::console::Err(bytes);
}

std::string baseName(const char* path) {
  std::string name = path != nullptr ? path : "kavro";
  size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

int run(int argc, char** argv) {
  base::InstallTempFileCleanup();
  CommandTree tree;
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  cli::ParseResult parsed = tree.app.Parse(words);
  switch (parsed.outcome) {
    case cli::ParseResult::Outcome::Help:
    case cli::ParseResult::Outcome::Version:
      base::console::Err(parsed.text);
      return 0;
    case cli::ParseResult::Outcome::Failed:
      base::console::Err(fmt::format("{}: error: {}, try --help\n", baseName(argv[0]),
                                     parsed.error.text()));
      return 1;
    case cli::ParseResult::Outcome::Run:
      break;
  }

  const std::vector<std::pair<std::string, std::function<void()>>> entries = {
      {"ping", [&] { ping::Execute(tree.global); }},
      {"people download", [] { notImplemented(); }},
      {"people upload", [] { notImplemented(); }},
      {"people status", [] { notImplemented(); }},
      {"people list-versions", [] { notImplemented(); }},
      {"people count", [] { notImplemented(); }},
      {"people change-active-version", [] { notImplemented(); }},
      {"people change-version-status", [] { notImplemented(); }},
      {"company upload", [] { notImplemented(); }},
      {"company status", [] { notImplemented(); }},
      {"company list-versions", [] { notImplemented(); }},
      {"company count", [] { notImplemented(); }},
      {"company change-active-version", [] { notImplemented(); }},
      {"company change-version-status", [] { notImplemented(); }},
      {"cavallo", [] { cavallo(); }},
  };
  for (const auto& [path, entry] : entries) {
    if (path == parsed.command) {
      entry();
      break;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    base::console::Err(fmt::format("{}: error: {}\n", baseName(argv[0]), e.what()));
  }
  base::Exit(status);
}
