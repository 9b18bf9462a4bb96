#include "collection/change_version_status.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {

base::Outcome ExecuteChangeVersionStatus(const common::KAConf& conf,
                                         const common::ChangeVersionStatusArgs& args,
                                         const std::string& collectionType,
                                         base::Console& console) {
  // Header, client, one change; the status text is sent as typed.
  common::PrintHeader(console, args.GlobalArgs, "\n");
  common::KavroApiClient client =
      common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
  if (base::Error err =
          common::ChangeVersionStatus(client, args.Portfolio, args.Version, args.Status)) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }

  // The names as the user typed them, also when silent.
  console.Out(fmt::format("Successfully changed the status of version {} of collection {} to {}\n",
                          args.Version, args.Portfolio, args.Status));
  return base::Outcome::Success();
}

}  // namespace kavro::collection
