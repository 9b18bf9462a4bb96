/*
 * Runs the change-active-version command. It prints the header and builds an API client from the
 * configuration. It makes one ChangeActiveVersion call with the portfolio, version and collection
 * type, and returns that call's error or a success outcome.
 */
#include "common/change_active_version.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/util.hpp"

namespace kavro::common {

base::Outcome ExecuteChangeActiveVersion(const KAConf& conf, const ChangeActiveVersionArgs& args,
                                         const std::string& collectionType,
                                         base::Console& console) {
  // Header, client, one change.
  PrintHeader(console, args.GlobalArgs, "\n");
  KavroApiClient client = NewKavroApiClient(conf, "", "", &NoKey);
  if (base::Error err = ChangeActiveVersion(client, args.GlobalArgs, args.Portfolio, args.Version,
                                            collectionType)) {
    // A failed change returns here, before the success line, with the error reported on standard
    // output.
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }

  // The names as the user typed them, also when silent.
  console.Out(fmt::format("Successfully changed the active version of collection {} to {}\n",
                          args.Portfolio, args.Version));
  return base::Outcome::Success();
}

}  // namespace kavro::common
