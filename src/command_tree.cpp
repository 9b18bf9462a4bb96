/*
 * Builds kavro's whole command line once, at construction. Its members are made in order: the app
 * with its version and manual pages, the global options, the hidden cavallo command, ping, and
 * then one group of commands per collection type. Each group is made by declareCollection and is
 * looked up later by its command word through collection(). The entries run by ping and by the
 * collection commands read the option records kept here. The manual text near the top describes
 * behaviour that is coded in the upload, download and reader code, so it has to be kept in step
 * with that code.
 */
#include "command_tree.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/outcome.hpp"
#include "base/text.hpp"
#include "collection/commands.hpp"
#include "collection/upload.hpp"
#include "company/company.hpp"
#include "people/args.hpp"
#include "people/people.hpp"
#include "ping/ping.hpp"

namespace kavro {

namespace {

// The collection types, in the order the help lists their commands.
const std::array<const common::CollectionType*, 2> kCollectionTypes = {&people::kCollectionType,
                                                                       &company::kCollectionType};

// What the manual page says beyond the commands and flags of the tree.
void declareManual(cli::App& app) {
  // Each section is a title and a list of pairs. In DESCRIPTION the first element of every pair is
  // empty, so the section holds only prose. The token variables KTOKEN and KTOKEN_FILE and the
  // flags --token and --token-file that it names are the ones declared in SetupGlobalArgs.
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
  // Only the two variables read outside the token handling are listed here. KTOKEN, KTOKEN_FILE,
  // KAVRO_API_URL and KAVRO_DEBUG are attached to their flags in SetupGlobalArgs instead.
  app.AddManSection(
      {"ENVIRONMENT",
       {{"NO_COLOR", "When set and not empty, list-versions prints the statuses without colours."},
        {"TMPDIR", "Directory of the temporary chunk files of the uploads; /tmp when unset."}}});
  // This text describes rules that the file readers enforce: commas as the only separator,
  // quoting, the exact header kavroId, the equal field count per line and the 200-byte excerpt of
  // a skipped row. A change to any of those rules needs this text changed with it.
  app.AddManSection(
      {"INPUT FILES",
       {{"",
         "An upload reads its rows, and a download its tax codes, from a comma-separated text "
         "file or from an XLSX workbook (a name ending in .xlsx, in lower case; any other name is "
         "read as text). Columns are separated by commas and nothing else: a file saved with tabs "
         "or semicolons between its columns is read as one single column a line, and a file whose "
         "lines end with a carriage return alone (CR, as old Mac programs write them) as one "
         "single line. kavro names such a file in a WARNING log line and reads on; an upload with "
         "--dry-run refuses it. Save the file as comma-separated values (CSV) with LF or CRLF "
         "line ends instead."},
        {"",
         "A field may be enclosed in double quotes, a doubled quote inside standing for one, so "
         "that it can hold commas and line breaks. Blanks around a field belong to it (they are "
         "trimmed from keys only), empty lines are skipped, a UTF-8 byte-order mark at the start "
         "is dropped, and every line must have as many fields as the first one: a line that has "
         "not ends the run with an error naming it."},
        {"perimeter",
         "A file of one column is a list of keys, one a line, uploaded as a perimeter. Its first "
         "line may be the header kavroId; any other first line is the first key."},
        {"custom data",
         "A file of two or more columns is custom data: its first line is a header that names "
         "the key column kavroId, exactly so (letter case and blanks count); the other columns "
         "are uploaded beside each key under their header names. When the first column is named "
         "key, it gives the key instead. A header without kavroId is refused with \"Invalid "
         "file: we could not find a match field\"."},
        {"keys",
         "Company identifiers for the company commands, personal tax codes for the people "
         "commands, with white space around them removed. A row without a key is skipped with a "
         "log line; a key met again is reported as duplicate and not sent again."},
        {"workbooks",
         "Every sheet is read, one after the other, and the first row of the first sheet is the "
         "header of all of them. Cells are read as they are displayed, through their number "
         "format. A row with more or fewer cells than the header is skipped with a log line that "
         "shows its first 200 bytes."}}});
  // The package names are joined from people::kPackages when the manual is declared, so the page
  // always shows whatever that array holds. If it held base and shares, for example, the text
  // would read "base, shares".
  app.AddManSection(
      {"PACKAGES",
       {{"",
         "A download asks the service for the packages of data named by --packages (-p), once per "
         "package: " +
             base::Join(people::kPackages, ", ") +
             ". The default, *, asks for all of them. A list given on the command line must hold "
             "* or base, as the lookup by tax code goes through the base package: -p base -p "
             "shares."}}});
  // The options named here (--version-id, --append and --force-delete) are declared by the upload
  // command. A rename there has to be repeated in this section and in the EXAMPLES below.
  app.AddManSection(
      {"VERSIONS AND DELETION",
       {{"",
         "An upload without --version-id or --append writes into a new version of the "
         "collection and enables it. Besides it, at most two enabled versions are kept: when "
         "there are more, kavro lists the oldest enabled ones that are not active and asks on "
         "standard input \"Are you sure you want to delete these collections? [y/n]:\". The "
         "answer n ends the upload with nothing deleted and no row sent."},
        {"--force-delete",
         "Deletes them without asking. Give it in scripts, cron jobs and CI, where nobody is "
         "there to answer: without a terminal the question has no answer and the upload fails "
         "(or pipe the answer in: echo y | kavro ...)."},
        {"--version-id, --append",
         "Write into an existing enabled version (the given one, or the newest): no version is "
         "created and none is deleted."}}});
  // The retry file names are built from the report path, so with the default --report they become
  // report_<NOW>.json.retry.csv or report_<NOW>.json.retry.txt.
  app.AddManSection(
      {"FAILED RUNS",
       {{"",
         "A run that stops before its end (the service kept failing, a chunk was not taken, an "
         "interrupt) writes beside its report the list of what is still to do, and says so on "
         "standard error. Feed that list back to finish the job; keys already done are not sent "
         "again."},
        {"<report>.retry.csv",
         "The rows an upload did not send, with all their columns, as a comma-separated file "
         "under the input's header. The failed upload prints the one command that sends them "
         "into the same version: kavro <type> upload -c <collection> --version-id <N> "
         "<report>.retry.csv (type company or people). Run it as printed: an upload into a new "
         "version would leave the rows already sent behind in the old one."},
        {"<report>.retry.txt",
         "The tax codes a download did not look up, one a line (a code holding a comma or a quote "
         "in double quotes). The run prints the command that looks them up, with the same "
         "packages and page size and new default names for the output and the report, so the "
         "first run's files stay: kavro people download -p base <report>.retry.txt. A list "
         "cannot be fed to a run whose own list would take its place (the same --report)."}}});
  // The extra "exit-codes" argument goes with this section only. It is the same word that the last
  // entry tells users to pass to kavro help.
  app.AddManSection({"EXIT STATUS",
                     {{"0",
                       "Done: the command finished (an upload whose rows the service refused in "
                       "part lists them and still ends with 0), the deletion question was "
                       "answered n, or help or the version was printed."},
                      {"1",
                       "Failed: the command line was refused, the input could not be read, the "
                       "service could not be reached or refused the request, or the run "
                       "stopped before its end (see FAILED RUNS)."},
                      {"130",
                       "Interrupted by Ctrl-C (SIGINT). A download first stops its lookups and "
                       "writes the list of tax codes still to do; a second Ctrl-C ends it at "
                       "once. Temporary chunk files are removed."},
                      {"143", "Ended by SIGTERM (kill), as for Ctrl-C."},
                      {"", "kavro help exit-codes prints this table."}}},
                    "exit-codes");
  // The report_<NOW>.json form matches the default of DeclareReportFlag, "report_" plus
  // GetTimeStamp() plus ".json". GetTimeStamp yields YYYYMMDD_HHMMSS.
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
  // Every example uses flags declared elsewhere: -c, --dry-run, --force-delete and --version-id on
  // upload, and -p and -o on download. They must keep working as written.
  app.AddManSection(
      {"EXAMPLES",
       {{"kavro ping", "Checks the service and the token in KTOKEN."},
        {"kavro company upload -c my-portfolio companies.csv",
         "Uploads a portfolio of companies into a new version of the collection my-portfolio."},
        {"kavro people download -p base -o people.json codes.txt",
         "Downloads the base package of the people whose tax codes are in codes.txt."},
        {"kavro company upload -c my-portfolio --dry-run companies.csv",
         "Reads and checks the whole file and writes its report, changing nothing on the "
         "service."},
        {"kavro company upload -c my-portfolio --force-delete companies.csv",
         "The same upload in a script: surplus versions are deleted without a question."},
        {"kavro company upload -c my-portfolio --version-id 7 report.json.retry.csv",
         "Finishes an upload into version 7 that stopped, as the failed run printed."},
        {"kavro company list-versions -c my-portfolio", "Lists the versions of a collection."},
        {"source <(kavro --completion-script-bash)",
         "Turns on shell completion in the running bash."}}});
}

// Far more than any picture of a horse; a name that leads to a device without end (a link to
// /dev/zero) must not make the program read forever.
constexpr std::size_t kMaxHorseBytes = 1 << 20;

// Prints "horse.txt" of the working directory as it is; a file that is missing, unreadable (a
// directory) or too large prints nothing.
base::Outcome printHorse(const base::RunContext& run) {
  // The cap of kMaxHorseBytes, 1 << 20, is 1,048,576 bytes. It bounds how much is read even when
  // the name leads to a file with no end.
  std::string bytes;
  // The bytes are written to standard error without any change, and only when the read does not
  // report a failure.
  if (!base::ReadSmallFile("horse.txt", kMaxHorseBytes, bytes)) run.console.Err(bytes);
  // The outcome is a success whatever happened to the file, so a missing horse.txt still exits
  // with status 0.
  return base::Outcome::Success();
}

// Returning the app lets the initialiser of `global` call this inline. The version and the manual
// are then set before SetupGlobalArgs declares the global flags.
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
      cavallo(app.Sub("cavallo", "").Hidden().Runs(&printHorse)),
      ping(
          app.Sub("ping", "Check that everything works.").Runs([this](const base::RunContext& run) {
            // The entry captures `this` and reads `global` only when ping is run. This is one
            // reason CommandTree cannot be copied: a copy would leave the entry pointing at the
            // old tree.
            return ping::Execute(global, run);
          })) {
  // Reserving room for every type up front means the vector never grows while groups are pushed.
  // The address of each CollectionCommands therefore stays fixed from the moment it is added.
  collections.reserve(kCollectionTypes.size());
  // The groups are declared in the order of kCollectionTypes, people first and then company. That
  // is the order in which the help lists them.
  for (const common::CollectionType* type : kCollectionTypes) declareCollection(*type);
}

// A linear scan that compares the command word of each type. With two types it makes at most two
// comparisons, and an unknown word such as "foo" gives null. The pointer points into
// `collections`.
const CollectionCommands* CommandTree::collection(std::string_view command) const {
  for (const CollectionCommands& commands : collections) {
    if (commands.type.command == command) return &commands;
  }
  return nullptr;
}

void CommandTree::declareCollection(const common::CollectionType& type) {
  // The parent command takes its word and its help text from the type, so "people" and "company"
  // come from their CollectionType records.
  cli::Command& parent = app.Sub(type.command, type.help);
  std::optional<common::Declared<common::DownloadArgs>> download;
  // Download is declared only for types that have one, and it is declared before the braced list
  // below. It is therefore the first subcommand in the help, ahead of upload. Its record is then
  // moved into the optional member.
  if (type.download != nullptr) download.emplace(type.download->declare(parent, global, type));
  // A braced list runs its initialisers in order: the commands are declared as the help lists
  // them.
  collections.push_back(CollectionCommands{
      type, parent, std::move(download), collection::DeclareUpload(parent, global, type),
      collection::DeclareStatus(parent, global, type),
      collection::DeclareListVersions(parent, global, type),
      collection::DeclareCount(parent, global, type),
      collection::DeclareChangeActiveVersion(parent, global, type),
      collection::DeclareChangeVersionStatus(parent, global, type)});
}

}  // namespace kavro
