#pragma once

#include <string>

#include "base/duration.hpp"
#include "common/args/args.hpp"

namespace kavro::testing {

/// Storage for the global options that the parser would own, and the record referring to it.
/// Tests change the storage fields; `args` sees the change. Not copyable (the record refers
/// into the object).
struct GlobalOptions {
  std::string token = "tok_SECRET_123";
  bool silent = false;
  std::string version = "0.3.3";
  std::string baseUrl;
  base::Duration pbRefreshRate = base::kSecond;
  base::Duration retryInterval = base::kSecond;
  common::GlobalArgs args{token, silent, version, baseUrl, pbRefreshRate, retryInterval};

  GlobalOptions() = default;
  GlobalOptions(const GlobalOptions&) = delete;
  GlobalOptions& operator=(const GlobalOptions&) = delete;
};

}  // namespace kavro::testing
