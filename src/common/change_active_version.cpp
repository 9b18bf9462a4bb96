#include "common/change_active_version.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::common {

void ExecuteChangeActiveVersion(const KAConf& conf, const ChangeActiveVersionArgs& args,
                                const std::string& collectionType) {
  // Header, client, one change.
  PrintVerboseVersionInfo(args.GlobalArgs);
  KavroApiClient client = NewKavroApiClient(conf, "", "", &NoKey);
  if (base::Error err = ChangeActiveVersion(client, args.GlobalArgs, args.Portfolio, args.Version,
                                            collectionType)) {
    base::console::Out(err.text() + "\n");
    base::Exit(1);
  }

  // The names as the user typed them, also when silent.
  base::console::Out(fmt::format("Successfully changed the active version of collection {} to {}\n",
                                 args.Portfolio, args.Version));
}

}  // namespace kavro::common
