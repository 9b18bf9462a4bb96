#include "collection/change_active_version.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {

void ExecuteChangeActiveVersion(const common::KAConf& conf,
                                const common::ChangeActiveVersionArgs& args,
                                const std::string& collectionType) {
  // Header, client, one change.
  common::PrintVerboseVersionInfo(args.GlobalArgs);
  common::KavroApiClient client = common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
  if (base::Error err = common::ChangeActiveVersion(client, args.Portfolio, args.Version)) {
    base::console::Out(err.text() + "\n");
    base::Exit(1);
  }

  // The names as the user typed them, also when silent.
  base::console::Out(fmt::format("Successfully changed the active version of collection {} to {}\n",
                                 args.Portfolio, args.Version));
}

}  // namespace kavro::collection
