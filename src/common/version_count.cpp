/*
 * Prints how many items a collection version holds: the header, one count query, then the number
 * on standard error, labelled unless silent.
 */
#include "common/version_count.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/util.hpp"

namespace kavro::common {

base::Outcome ExecuteVersionCount(const KAConf& conf, const VersionCountArgs& args,
                                  const std::string& collectionType, base::Console& console) {
  // Header, client, one query.
  PrintHeader(console, args.GlobalArgs, "\n");
  KavroApiClient client = NewKavroApiClient(conf, "", "", &NoKey);
  VersionCountSchemaResponse answer;
  if (base::Error err = GetVersionCount(client, args.GlobalArgs, args.Portfolio, args.Version,
                                        collectionType, answer)) {
    // A failed query ends the command with the error on standard output.
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }

  // Labels and number go to standard error; with --silent the number alone is the output.
  std::string text;
  if (!args.GlobalArgs.Silent) {
    text = fmt::format("Custom data collection: {}\nVersion: {}\nCount:\t", answer.Item.Id,
                       answer.Item.Version);
  }
  // The count follows the tab after "Count:", so the labelled form and the silent form both end
  // with the number and one newline.
  console.Err(text + fmt::format("{}\n", answer.Item.Count));
  return base::Outcome::Success();
}

}  // namespace kavro::common
