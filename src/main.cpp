// kavro: the command tree, the parse, and the dispatch to the selected command's entry.
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include "base/error.hpp"

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "cli/command.hpp"
#include "command_tree.hpp"
#include "common/change_active_version.hpp"
#include "common/change_version_status.hpp"
#include "common/list_versions.hpp"
#include "common/request/config.hpp"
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
void cavallo() {
  std::string bytes;
  if (base::ReadSmallFile("horse.txt", kMaxHorseBytes, bytes)) return;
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
    case cli::ParseResult::Outcome::Print:
      base::console::Out(parsed.text);
      return 0;
    case cli::ParseResult::Outcome::Failed:
      base::console::Err(fmt::format("{}: error: {}, try --help\n", baseName(argv[0]),
                                     parsed.error.text()));
      return 1;
    case cli::ParseResult::Outcome::Run:
      break;
  }

  // Each command that talks to the service gets its run configuration just before its entry.
  const auto conf = [&] { return common::DefaultConfig(tree.global); };
  const std::string person = "person";
  const std::string company = "company";
  const std::vector<std::pair<std::string, std::function<void()>>> entries = {
      {"ping", [&] { ping::Execute(tree.global); }},
      {"people download",
       [&] {
         people::ExecuteDownload(people::DefaultConfig(tree.global), tree.peopleDownload.args);
       }},
      {"people upload",
       [&] { people::ExecuteUpload(people::DefaultConfig(tree.global), tree.peopleUpload.args); }},
      {"people status", [&] { common::ExecuteStatus(conf(), tree.peopleStatus.args, person); }},
      {"people list-versions",
       [&] { common::ExecuteListVersions(conf(), tree.peopleListVersions.args, person); }},
      {"people count",
       [&] { common::ExecuteVersionCount(conf(), tree.peopleCount.args, person); }},
      {"people change-active-version",
       [&] {
         common::ExecuteChangeActiveVersion(conf(), tree.peopleChangeActiveVersion.args, person);
       }},
      {"people change-version-status",
       [&] {
         common::ExecuteChangeVersionStatus(conf(), tree.peopleChangeVersionStatus.args, person);
       }},
      {"company upload",
       [&] {
         company::ExecuteUpload(company::DefaultConfig(tree.global), tree.companyUpload.args);
       }},
      {"company status", [&] { common::ExecuteStatus(conf(), tree.companyStatus.args, company); }},
      {"company list-versions",
       [&] { common::ExecuteListVersions(conf(), tree.companyListVersions.args, company); }},
      {"company count",
       [&] { common::ExecuteVersionCount(conf(), tree.companyCount.args, company); }},
      {"company change-active-version",
       [&] {
         common::ExecuteChangeActiveVersion(conf(), tree.companyChangeActiveVersion.args, company);
       }},
      {"company change-version-status",
       [&] {
         common::ExecuteChangeVersionStatus(conf(), tree.companyChangeVersionStatus.args, company);
       }},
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
  } catch (...) {
    base::console::Err(
        fmt::format("{}: error: {}\n", baseName(argv[0]), base::DescribeCurrentException()));
  }
  base::Exit(status);
}
