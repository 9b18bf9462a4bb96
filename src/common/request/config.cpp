/*
 * Builds a command's run configuration from the global arguments. It copies the base URL, token,
 * retry wait and trace level, and fixes the time-out, attempts, workers and batch size.
 */
#include "common/request/config.hpp"

namespace kavro::common {

KAConf DefaultConfig(const GlobalArgs& global) {
  KAConf conf;
  conf.BaseUrl = global.BaseUrl.empty() ? kDefaultBaseUrl : global.BaseUrl;
  conf.Token = global.Token;
  conf.HttpDefaultTimeout = 60 * base::kSecond;
  conf.MaxRetries = 3;
  conf.WaitBeforeRetry = global.RequestRetryInterval;
  conf.NumWorkers = 4;
  conf.MaxLimit = 50;
  conf.DebugLevel = global.DebugLevel;
  return conf;
}

}  // namespace kavro::common
