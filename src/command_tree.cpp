#include "command_tree.hpp"

#include "company/args.hpp"
#include "people/args.hpp"

namespace kavro {

namespace {

cli::App& declareApp(cli::App& app) {
  app.Version(kVersion);
  return app;
}

}  // namespace

// Members are declared in tree order, so the initialisers below run in the order that the help
// lists commands and options.
CommandTree::CommandTree()
    : app("kavro", "A command-line for kavro."),
      global(common::SetupGlobalArgs(declareApp(app), kVersion)),
      cavallo(app.Sub("cavallo", "").Hidden()),
      ping(app.Sub("ping", "Check that everything works.")),
      people(app.Sub("people", "Commands about people.")),
      peopleDownload(people::SetUpDownloadArgs(people, global)),
      peopleUpload(people::SetUpUploadArgs(people, global)),
      peopleStatus(common::SetupStatusArgs(people, global)),
      peopleListVersions(common::SetupListVersionsArgs(people, global)),
      peopleCount(common::SetupCountArgs(people, global)),
      peopleChangeActiveVersion(common::SetupChangeActiveVersionArgs(people, global)),
      peopleChangeVersionStatus(common::SetupChangeVersionStatusArgs(people, global)),
      company(app.Sub("company", "Commands about companies")),
      companyUpload(company::SetUpUploadArgs(company, global)),
      companyStatus(common::SetupStatusArgs(company, global)),
      companyListVersions(common::SetupListVersionsArgs(company, global)),
      companyCount(common::SetupCountArgs(company, global)),
      companyChangeActiveVersion(common::SetupChangeActiveVersionArgs(company, global)),
      companyChangeVersionStatus(common::SetupChangeVersionStatusArgs(company, global)) {}

}  // namespace kavro
