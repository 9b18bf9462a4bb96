#include "command_tree.hpp"

#include <array>
#include <utility>

#include "collection/commands.hpp"
#include "collection/upload.hpp"
#include "common/args/upload.hpp"
#include "common/request/config.hpp"
#include "company/company.hpp"
#include "people/people.hpp"

namespace kavro {

namespace {

// The collection types, in the order the help lists their commands.
const std::array<const common::CollectionType*, 2> kCollectionTypes = {&people::kCollectionType,
                                                                       &company::kCollectionType};

// What the manual page says beyond the commands and flags of the tree.
void declareManual(cli::App& app) {
  app.AddManSection(
      {"DESCRIPTION",
       {{"",
         "kavro works with the HTTP API of the kavro company-and-people data service: it uploads "
         "custom-data portfolios (comma-separated text or XLSX workbooks) into a version of a "
         "collection, manages the versions of collections, downloads people records for a list "
         "of tax codes, and checks that the service can be reached with the API token."},
        {"",
         "Every command that talks to the service needs the token. Give it in KTOKEN, or in a "
         "file named by --token-file or KTOKEN_FILE (\"-\" reads it from standard input): a "
         "value typed after --token can be read by every local user in the process list. The "
         "token is only ever shown as its first six bytes."}}});
  app.AddManSection(
      {"ENVIRONMENT",
       {{"NO_COLOR", "When set and not empty, list-versions prints the statuses without colours."},
        {"TMPDIR", "Directory of the temporary chunk files of the uploads; /tmp when unset."}}});
  app.AddManSection({"EXIT STATUS",
                     {{"0", "The command finished, or help or the version was printed."},
                      {"1", "The command line was refused or the command failed."}}});
  app.AddManSection(
      {"FILES",
       {{"report_<NOW>.json",
         "The run report of an upload or a download (--report), one entry per input key, written "
         "in the working directory unless another path is given; <NOW> is the start time "
         "(YYYYMMDD_HHMMSS)."},
        {"output_<NOW>.json",
         "The records of a download (--output); with --pagesize, pages named with the page "
         "number before the extension."},
        {"$TMPDIR/file_upload*",
         "The temporary chunk files of an upload, readable by the user only, removed after each "
         "chunk is sent and when the program ends early."}}});
  app.AddManSection(
      {"EXAMPLES",
       {{"kavro ping", "Checks the service and the token in KTOKEN."},
        {"kavro company upload -c my-portfolio companies.csv",
         "Uploads a portfolio of companies into a new version of the collection my-portfolio."},
        {"kavro people download -p base -o people.json codes.txt",
         "Downloads the base package of the people whose tax codes are in codes.txt."},
        {"kavro company list-versions -c my-portfolio", "Lists the versions of a collection."},
        {"source <(kavro --completion-script-bash)",
         "Turns on shell completion in the running bash."}}});
}

cli::App& declareApp(cli::App& app) {
  app.Version(kVersion);
  declareManual(app);
  return app;
}

}  // namespace

// Members are declared in tree order, so the initialisers below run in the order that the help
// lists commands and options; the collection types follow, one after the other.
CommandTree::CommandTree()
    : app("kavro", "A command-line for kavro."),
      global(common::SetupGlobalArgs(declareApp(app), kVersion)),
      cavallo(app.Sub("cavallo", "").Hidden()),
      ping(app.Sub("ping", "Check that everything works.")) {
  collections.reserve(kCollectionTypes.size());
  for (const common::CollectionType* type : kCollectionTypes) declareCollection(*type);
}

const CollectionCommands* CommandTree::collection(std::string_view command) const {
  for (const CollectionCommands& commands : collections) {
    if (commands.type.command == command) return &commands;
  }
  return nullptr;
}

void CommandTree::declareCollection(const common::CollectionType& type) {
  cli::Command& parent = app.Sub(type.command, type.help);
  std::optional<common::Declared<common::DownloadArgs>> download;
  if (type.download != nullptr) download.emplace(type.download->declare(parent, global));
  // A braced list runs its initialisers in order: the commands are declared as the help lists
  // them.
  const CollectionCommands& declared = collections.emplace_back(CollectionCommands{
      type, parent, std::move(download),
      common::DeclareUpload(parent, global, type.uploadHelp, type.uploadInputHelp,
                            type.uploadVersionLetter),
      common::SetupStatusArgs(parent, global), common::SetupListVersionsArgs(parent, global),
      common::SetupCountArgs(parent, global), common::SetupChangeActiveVersionArgs(parent, global),
      common::SetupChangeVersionStatusArgs(parent, global)});

  // Each entry gets its run configuration just before it runs. The option records are copied:
  // they only refer to the parser's storage.
  using Entry = std::function<base::Outcome(const common::KAConf&, base::Console&)>;
  auto add = [&](std::string_view name, Entry entry) {
    collectionEntries.push_back({type.command + " " + std::string(name),
                                 [this, entry = std::move(entry)](base::Console& console) {
                                   return entry(common::DefaultConfig(global), console);
                                 }});
  };
  if (declared.download) {
    add("download", [&type, args = declared.download->args](const common::KAConf& conf,
                                                            base::Console& console) {
      return type.download->execute(conf, type, args, console);
    });
  }
  add("upload",
      [&type, args = declared.upload.args](const common::KAConf& conf, base::Console& console) {
        return collection::ExecuteUpload(conf, type, args, console);
      });
  // The commands on a collection's versions need only the type's name as the service knows it.
  auto addVersionCommand = [&]<typename Args>(
                               std::string_view name, const common::Declared<Args>& command,
                               base::Outcome (*execute)(const common::KAConf&, const Args&,
                                                        const std::string&, base::Console&)) {
    add(name,
        [&type, execute, args = command.args](const common::KAConf& conf, base::Console& console) {
          return execute(conf, args, type.docType, console);
        });
  };
  addVersionCommand("status", declared.status, &collection::ExecuteStatus);
  addVersionCommand("list-versions", declared.listVersions, &collection::ExecuteListVersions);
  addVersionCommand("count", declared.count, &collection::ExecuteVersionCount);
  addVersionCommand("change-active-version", declared.changeActiveVersion,
                    &collection::ExecuteChangeActiveVersion);
  addVersionCommand("change-version-status", declared.changeVersionStatus,
                    &collection::ExecuteChangeVersionStatus);
}

}  // namespace kavro
