/*
 * Carries out the change-active-version action. It prints the header, builds an API client for the
 * given collection type, and asks the service to make the chosen version of the portfolio active.
 * A failure is returned as a Failed outcome that carries the error on the output stream. Success
 * prints one confirmation line.
 */
#include "collection/change_active_version.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {

base::Outcome ExecuteChangeActiveVersion(const common::KAConf& conf,
                                         const common::ChangeActiveVersionArgs& args,
                                         const std::string& collectionType,
                                         base::Console& console) {
  // Header, client, one change.
  common::PrintHeader(console, args.GlobalArgs, "\n");
  common::KavroApiClient client =
      common::NewKavroApiClient(conf, "", collectionType, &common::NoKey);
  // A failed change is returned with the error on the output stream, and no confirmation is
  // printed.
  if (base::Error err = common::ChangeActiveVersion(client, args.Portfolio, args.Version)) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }

  // The names as the user typed them, also when silent.
  console.Out(fmt::format("Successfully changed the active version of collection {} to {}\n",
                          args.Portfolio, args.Version));
  return base::Outcome::Success();
}

}  // namespace kavro::collection
