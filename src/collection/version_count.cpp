#include "collection/version_count.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {

void ExecuteVersionCount(const common::KAConf& conf, const common::VersionCountArgs& args,
                         const std::string& collectionType) {
  // Header, client, one query.
  common::PrintVerboseVersionInfo(args.GlobalArgs);
  common::KavroApiClient client = common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
  common::VersionCountSchemaResponse answer;
  if (base::Error err = common::GetVersionCount(client, args.Portfolio, args.Version, answer)) {
    base::console::Out(err.text() + "\n");
    base::Exit(1);
  }

  // Labels and number go to standard error; with --silent the number alone is the output.
  std::string text;
  if (!args.GlobalArgs.Silent) {
    text = fmt::format("Custom data collection: {}\nVersion: {}\nCount:\t", answer.Item.Id,
                       answer.Item.Version);
  }
  base::console::Err(text + fmt::format("{}\n", answer.Item.Count));
}

}  // namespace kavro::collection
