#include "collection/commands.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {
namespace {

constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

// Status names are compared exactly: "Deleted" is not "deleted" and gets no colour.
const char* statusColour(const std::string& status) {
  if (status == "new") return kCyan;
  if (status == "enabled") return kYellow;
  if (status == "deleted") return kRed;
  return "";
}

// A NO_COLOR that is set and not empty asks every program for plain text.
bool coloursWanted() {
  const char* noColor = std::getenv("NO_COLOR");
  return noColor == nullptr || *noColor == '\0';
}

std::string versionLine(const common::ListVersionsResponseVersion& version, bool colours) {
  size_t padding = version.Status.size() < 10 ? 10 - version.Status.size() : 0;
  return fmt::format("{}{}({}){}{}{}\n", version.Active ? "* " : "  ",
                     colours ? statusColour(version.Status) : "", version.Status,
                     colours ? kReset : "", std::string(padding, ' '), version.Version);
}

// The header, then the client of the collection calls (no lookups, so no item keys).
common::KavroApiClient openCollection(const common::KAConf& conf, const common::GlobalArgs& global,
                                      const std::string& collectionType, base::Console& console) {
  common::PrintHeader(console, global, "\n");
  return common::NewKavroApiClient(conf, "", collectionType);
}

// A change's outcome: its error on standard output, or the success line `done`, which names
// what changed as the user typed it and shows also when silent.
base::Outcome changeOutcome(const base::Error& err, base::Console& console,
                            const std::string& done) {
  if (err) return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  console.Out(done);
  return base::Outcome::Success();
}

}  // namespace

base::Outcome ExecuteStatus(const common::KAConf& conf, const common::StatusArgs& args,
                            const std::string& collectionType, base::Console& console) {
  // Header, client, one query.
  common::KavroApiClient client = openCollection(conf, args.GlobalArgs, collectionType, console);
  common::ProgressResponse progress;
  if (base::Error err = common::GetStatusForCollection(client, args.Portfolio, progress)) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kErr);
  }

  // Only the first item of the requested collection is shown.
  const std::vector<common::ProgressResponseItem>& items = progress.Items[args.Portfolio];
  if (items.empty()) return base::Outcome::Success();
  console.Out(fmt::format("Collection: {}\n{}\n", args.Portfolio, items.front().getInfo()));
  return base::Outcome::Success();
}

base::Outcome ExecuteListVersions(const common::KAConf& conf, const common::ListVersionsArgs& args,
                                  const std::string& collectionType, base::Console& console) {
  // Header, client, one query.
  common::KavroApiClient client = openCollection(conf, args.GlobalArgs, collectionType, console);
  common::ListVersionsSchemaResponse answer;
  if (base::Error err = common::GetVersionsForCollection(client, args.Portfolio, answer)) {
    return base::Outcome::Failure(base::Outcome::Stream::kLog, err.text());
  }

  // The collection, the title, then each version in the order of the answer.
  const common::ListVersionsResponseItem& item = answer.Item;
  std::string listing = fmt::format("Collection: {} ({})\n", item.Label, item.Id);
  listing += args.AllVersions ? "List of versions: \n" : "List of non-deleted versions:\n";
  const bool colours = coloursWanted();
  for (const common::ListVersionsResponseVersion& version : item.Versions) {
    if (!args.AllVersions && version.Status == "deleted") continue;
    listing += versionLine(version, colours);
  }
  console.Out(listing);
  return base::Outcome::Success();
}

base::Outcome ExecuteVersionCount(const common::KAConf& conf, const common::VersionCountArgs& args,
                                  const std::string& collectionType, base::Console& console) {
  // Header, client, one query.
  common::KavroApiClient client = openCollection(conf, args.GlobalArgs, collectionType, console);
  common::VersionCountSchemaResponse answer;
  if (base::Error err = common::GetVersionCount(client, args.Portfolio, args.Version, answer)) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }

  // Labels and number go to standard error; with --silent the number alone is the output.
  std::string text;
  if (!args.GlobalArgs.Silent) {
    text = fmt::format("Custom data collection: {}\nVersion: {}\nCount:\t", answer.Item.Id,
                       answer.Item.Version);
  }
  console.Err(text + fmt::format("{}\n", answer.Item.Count));
  return base::Outcome::Success();
}

base::Outcome ExecuteChangeActiveVersion(const common::KAConf& conf,
                                         const common::ChangeActiveVersionArgs& args,
                                         const std::string& collectionType,
                                         base::Console& console) {
  // Header, client, one change.
  common::KavroApiClient client = openCollection(conf, args.GlobalArgs, collectionType, console);
  return changeOutcome(
      common::ChangeActiveVersion(client, args.Portfolio, args.Version), console,
      fmt::format("Successfully changed the active version of collection {} to {}\n",
                  args.Portfolio, args.Version));
}

base::Outcome ExecuteChangeVersionStatus(const common::KAConf& conf,
                                         const common::ChangeVersionStatusArgs& args,
                                         const std::string& collectionType,
                                         base::Console& console) {
  // Header, client, one change; the status text is sent as typed.
  common::KavroApiClient client = openCollection(conf, args.GlobalArgs, collectionType, console);
  return changeOutcome(
      common::ChangeVersionStatus(client, args.Portfolio, args.Version, args.Status), console,
      fmt::format("Successfully changed the status of version {} of collection {} to {}\n",
                  args.Version, args.Portfolio, args.Status));
}

}  // namespace kavro::collection
