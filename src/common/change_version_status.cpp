#include "common/change_version_status.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::common {

void ExecuteChangeVersionStatus(const KAConf& conf, const ChangeVersionStatusArgs& args,
                                const std::string& collectionType) {
  // Header, client, one change; the status text is sent as typed.
  PrintVerboseVersionInfo(args.GlobalArgs);
  KavroApiClient client = NewKavroApiClient(conf, "", "", &NoKey);
  if (base::Error err = ChangeVersionStatus(client, args.GlobalArgs, args.Portfolio, args.Version,
                                            args.Status, collectionType)) {
    base::console::Out(err.text() + "\n");
    base::Exit(1);
  }

  // The names as the user typed them, also when silent.
  base::console::Out(
      fmt::format("Successfully changed the status of version {} of collection {} to {}\n",
                  args.Version, args.Portfolio, args.Status));
}

}  // namespace kavro::common
