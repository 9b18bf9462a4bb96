#include "command_tree.hpp"

#include "company/args.hpp"
#include "people/args.hpp"

namespace kavro {

namespace {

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
         "Every command that talks to the service needs the token, given with --token or "
         "in KTOKEN; it is only ever shown as its first six bytes."}}});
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
