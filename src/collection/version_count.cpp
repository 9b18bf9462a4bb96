/*
 * Runs the count command for one version of a collection. It prints the header, builds an API
 * client for the collection type and asks the service once for that version's item count. The
 * count, with its labels unless --silent is given, goes to standard error.
 */
#include "collection/version_count.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {

base::Outcome ExecuteVersionCount(const common::KAConf& conf, const common::VersionCountArgs& args,
                                  const std::string& collectionType, base::Console& console) {
  // Header, client, one query.
  common::PrintHeader(console, args.GlobalArgs, "\n");
  common::KavroApiClient client =
      common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
  common::VersionCountSchemaResponse answer;
  // A failed query ends the command here, before any line of the answer is written, and the error
  // is sent to standard output.
  if (base::Error err = common::GetVersionCount(client, args.Portfolio, args.Version, answer)) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }

  // Labels and number go to standard error; with --silent the number alone is the output.
  std::string text;
  if (!args.GlobalArgs.Silent) {
    text = fmt::format("Custom data collection: {}\nVersion: {}\nCount:\t", answer.Item.Id,
                       answer.Item.Version);
  }
  // With --silent the text stays empty, so a count of 42 prints only "42" and a newline. Otherwise
  // the id and version lines come first, and the count ends the third line after its tab.
  console.Err(text + fmt::format("{}\n", answer.Item.Count));
  return base::Outcome::Success();
}

}  // namespace kavro::collection
