#pragma once

#include <cstdint>
#include <string>

#include "base/duration.hpp"
#include "common/args/args.hpp"

namespace kavro::common {

/// The service's API base URL: the default of --baseUrl and the fallback for an empty one.
inline constexpr const char* kDefaultBaseUrl = "https://api.kavro.io";

/// Where the unreachable-server message sends the user.
inline constexpr const char* kStatusPageUrl = "https://status.kavro.io";

/// The run configuration of a command that talks to the service.
struct KAConf {
  std::string BaseUrl;
  base::Duration HttpDefaultTimeout{};
  std::int64_t MaxRetries = 0;
  base::Duration WaitBeforeRetry{};
  std::int64_t NumWorkers = 0;
  std::int64_t MaxLimit = 0;
  std::string Token;
  std::int64_t DebugLevel = 0;  ///< the request trace's level, 0 for none
};

/// Builds the run configuration: the base URL (the default one when --baseUrl is empty), the
/// token, a 60-second time-out, 3 attempts, the --retry-interval wait, 4 workers, batches of 50,
/// and the level of the request trace.
KAConf DefaultConfig(const GlobalArgs& global);

}  // namespace kavro::common
