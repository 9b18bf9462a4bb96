#include "collection/change_version_status.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {

void ExecuteChangeVersionStatus(const common::KAConf& conf,
                                const common::ChangeVersionStatusArgs& args,
                                const std::string& collectionType) {
  // Header, client, one change; the status text is sent as typed.
  common::PrintVerboseVersionInfo(args.GlobalArgs);
  common::KavroApiClient client = common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
  if (base::Error err =
          common::ChangeVersionStatus(client, args.Portfolio, args.Version, args.Status)) {
    base::console::Out(err.text() + "\n");
    base::Exit(1);
  }

  // The names as the user typed them, also when silent.
  base::console::Out(
      fmt::format("Successfully changed the status of version {} of collection {} to {}\n",
                  args.Version, args.Portfolio, args.Status));
}

}  // namespace kavro::collection
