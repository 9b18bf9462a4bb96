#include "common/version_count.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::common {

void ExecuteVersionCount(const KAConf& conf, const VersionCountArgs& args,
                         const std::string& collectionType) {
  // Header, client, one query.
  PrintVerboseVersionInfo(args.GlobalArgs);
  KavroApiClient client = NewKavroApiClient(conf, "", "", &NoKey);
  VersionCountSchemaResponse answer;
  if (base::Error err = GetVersionCount(client, args.GlobalArgs, args.Portfolio, args.Version,
                                        collectionType, answer)) {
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

}  // namespace kavro::common
