#pragma once

#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `count` command: the labels (unless silent) and the item count of one version on
/// standard error. On failure the outcome is the error on standard output, status 1.
base::Outcome ExecuteVersionCount(const common::KAConf& conf, const common::VersionCountArgs& args,
                                  const std::string& collectionType, base::Console& console);

}  // namespace kavro::collection
