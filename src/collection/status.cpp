#include "collection/status.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {

void ExecuteStatus(const common::KAConf& conf, const common::StatusArgs& args,
                   const std::string& collectionType) {
  // Header, client, one query.
  common::PrintVerboseVersionInfo(args.GlobalArgs);
  common::KavroApiClient client = common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
  common::ProgressResponse progress;
  if (base::Error err = common::GetStatusForCollection(client, args.Portfolio, progress)) {
    base::console::Err(err.text() + "\n");
    base::Exit(1);
  }

  // Only the first item of the requested collection is shown.
  const std::vector<common::ProgressResponseItem>& items = progress.Items[args.Portfolio];
  if (items.empty()) return;
  base::console::Out(fmt::format("Collection: {}\n{}\n", args.Portfolio, items.front().getInfo()));
}

}  // namespace kavro::collection
