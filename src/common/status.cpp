#include "common/status.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::common {

void ExecuteStatus(const KAConf& conf, const StatusArgs& args, const std::string& collectionType) {
  // Header, client, one query.
  PrintVerboseVersionInfo(args.GlobalArgs);
  KavroApiClient client = NewKavroApiClient(conf, "", "", &NoKey);
  ProgressResponse progress;
  if (base::Error err = GetStatusForCollection(client, args.GlobalArgs, args.Portfolio,
                                               collectionType, progress)) {
    base::console::Err(err.text() + "\n");
    base::Exit(1);
  }

  // Only the first item of the requested collection is shown.
  const std::vector<ProgressResponseItem>& items = progress.Items[args.Portfolio];
  if (items.empty()) return;
  base::console::Out(fmt::format("Collection: {}\n{}\n", args.Portfolio, items.front().getInfo()));
}

}  // namespace kavro::common
