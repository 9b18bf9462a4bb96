/*
 * Runs the status command: prints the header unless silent, asks the service for one collection's
 * progress through a client built from `conf`, and shows that collection's first progress item on
 * standard output. A failed query becomes a failed outcome on standard error.
 */
#include "common/status.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/util.hpp"

namespace kavro::common {

base::Outcome ExecuteStatus(const KAConf& conf, const StatusArgs& args,
                            const std::string& collectionType, base::Console& console) {
  // Header, client, one query.
  PrintHeader(console, args.GlobalArgs, "\n");
  KavroApiClient client = NewKavroApiClient(conf, "", "", &NoKey);
  ProgressResponse progress;
  if (base::Error err = GetStatusForCollection(client, args.GlobalArgs, args.Portfolio,
                                               collectionType, progress)) {
    // The query's error is the whole outcome; nothing goes to standard output.
    return base::Outcome::Failed(err, base::Outcome::Stream::kErr);
  }

  // Only the first item of the requested collection is shown.
  const std::vector<ProgressResponseItem>& items = progress.Items[args.Portfolio];
  if (items.empty()) return base::Outcome::Success();
  console.Out(fmt::format("Collection: {}\n{}\n", args.Portfolio, items.front().getInfo()));
  return base::Outcome::Success();
}

}  // namespace kavro::common
