/*
 * Runs the status command directly on a console. It prints the header, makes a client with no item
 * key, queries the collection's progress and prints the first progress item listed under the
 * requested name.
 */
#include "collection/status.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {

base::Outcome ExecuteStatus(const common::KAConf& conf, const common::StatusArgs& args,
                            const std::string& collectionType, base::Console& console) {
  // Header, client, one query.
  common::PrintHeader(console, args.GlobalArgs, "\n");
  common::KavroApiClient client =
      common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
  common::ProgressResponse progress;
  if (base::Error err = common::GetStatusForCollection(client, args.Portfolio, progress)) {
    // A failed query returns before anything besides the header is printed, with the error on
    // standard error.
    return base::Outcome::Failed(err, base::Outcome::Stream::kErr);
  }

  // Only the first item of the requested collection is shown.
  const std::vector<common::ProgressResponseItem>& items = progress.Items[args.Portfolio];
  // An empty list still counts as success, leaving only the header on screen.
  if (items.empty()) return base::Outcome::Success();
  console.Out(fmt::format("Collection: {}\n{}\n", args.Portfolio, items.front().getInfo()));
  return base::Outcome::Success();
}

}  // namespace kavro::collection
