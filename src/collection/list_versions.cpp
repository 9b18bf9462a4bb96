#include "collection/list_versions.hpp"

#include <fmt/format.h>

#include <cstdlib>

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

}  // namespace

base::Outcome ExecuteListVersions(const common::KAConf& conf, const common::ListVersionsArgs& args,
                                  const std::string& collectionType, base::Console& console) {
  // Header, client, one query.
  common::PrintHeader(console, args.GlobalArgs, "\n");
  common::KavroApiClient client =
      common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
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

}  // namespace kavro::collection
