#include "common/change_version_status.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/util.hpp"

namespace kavro::common {

base::Outcome ExecuteChangeVersionStatus(const KAConf& conf, const ChangeVersionStatusArgs& args,
                                         const std::string& collectionType,
                                         base::Console& console) {
  // Header, client, one change; the status text is sent as typed.
  PrintHeader(console, args.GlobalArgs, "\n");
  KavroApiClient client = NewKavroApiClient(conf, "", "", &NoKey);
  if (base::Error err = ChangeVersionStatus(client, args.GlobalArgs, args.Portfolio, args.Version,
                                            args.Status, collectionType)) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }

  // The names as the user typed them, also when silent.
  console.Out(fmt::format("Successfully changed the status of version {} of collection {} to {}\n",
                          args.Version, args.Portfolio, args.Status));
  return base::Outcome::Success();
}

}  // namespace kavro::common
