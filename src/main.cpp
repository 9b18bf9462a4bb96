// kavro: the command tree, the parse, and the dispatch to the selected command's entry.
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/outcome.hpp"
#include "cli/command.hpp"
#include "command_tree.hpp"
#include "common/change_active_version.hpp"
#include "common/change_version_status.hpp"
#include "common/list_versions.hpp"
#include "common/models.hpp"
#include "common/status.hpp"
#include "common/version_count.hpp"
#include "company/company.hpp"
#include "company/upload.hpp"
#include "people/download.hpp"
#include "people/people.hpp"
#include "people/upload.hpp"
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

base::Outcome run(int argc, char** argv, base::Console& console) {
  base::InstallTempFileCleanup();
  CommandTree tree;
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  cli::ParseResult parsed = tree.app.Parse(words);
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
    case cli::ParseResult::Outcome::Run:
      break;
  }

  // Each command that talks to the service gets its run configuration just before its entry.
  const auto conf = [&] { return common::DefaultConfig(tree.global); };
  const std::string person = "person";
  const std::string company = "company";
  base::Console& c = console;
  const std::vector<std::pair<std::string, std::function<base::Outcome()>>> entries = {
      {"ping", [&] { return ping::Execute(tree.global, c); }},
      {"people download",
       [&] {
         return people::ExecuteDownload(people::DefaultConfig(tree.global),
                                        tree.peopleDownload.args, c);
       }},
      {"people upload",
       [&] {
         return people::ExecuteUpload(people::DefaultConfig(tree.global), tree.peopleUpload.args,
                                      c);
       }},
      {"people status",
       [&] { return common::ExecuteStatus(conf(), tree.peopleStatus.args, person, c); }},
      {"people list-versions",
       [&] {
         return common::ExecuteListVersions(conf(), tree.peopleListVersions.args, person, c);
       }},
      {"people count",
       [&] { return common::ExecuteVersionCount(conf(), tree.peopleCount.args, person, c); }},
      {"people change-active-version",
       [&] {
         return common::ExecuteChangeActiveVersion(conf(), tree.peopleChangeActiveVersion.args,
                                                   person, c);
       }},
      {"people change-version-status",
       [&] {
         return common::ExecuteChangeVersionStatus(conf(), tree.peopleChangeVersionStatus.args,
                                                   person, c);
       }},
      {"company upload",
       [&] {
         return company::ExecuteUpload(company::DefaultConfig(tree.global), tree.companyUpload.args,
                                       c);
       }},
      {"company status",
       [&] { return common::ExecuteStatus(conf(), tree.companyStatus.args, company, c); }},
      {"company list-versions",
       [&] {
         return common::ExecuteListVersions(conf(), tree.companyListVersions.args, company, c);
       }},
      {"company count",
       [&] { return common::ExecuteVersionCount(conf(), tree.companyCount.args, company, c); }},
      {"company change-active-version",
       [&] {
         return common::ExecuteChangeActiveVersion(conf(), tree.companyChangeActiveVersion.args,
                                                   company, c);
       }},
      {"company change-version-status",
       [&] {
         return common::ExecuteChangeVersionStatus(conf(), tree.companyChangeVersionStatus.args,
                                                   company, c);
       }},
      {"cavallo", [&] { return cavallo(c); }},
  };
  for (const auto& [path, entry] : entries) {
    if (path == parsed.command) return entry();
  }
  return base::Outcome::Success();
}

}  // namespace

// The one place the process ends: every command returns its outcome here.
int main(int argc, char** argv) {
  base::Console& console = base::Terminal();
  base::Outcome outcome;
  try {
    outcome = run(argc, argv, console);
  } catch (...) {
    outcome = base::Outcome::Failure(
        base::Outcome::Stream::kErr,
        fmt::format("{}: error: {}\n", baseName(argv[0]), base::DescribeCurrentException()));
  }
  base::Print(outcome, console);
  base::Exit(outcome.status);
}
