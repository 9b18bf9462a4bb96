#pragma once

#include <string>

#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `count` command: the labels (unless silent) and the item count of one version on
/// standard error. On failure prints the error on standard output and exits with status 1.
void ExecuteVersionCount(const common::KAConf& conf, const common::VersionCountArgs& args,
                         const std::string& collectionType);

}  // namespace kavro::collection
