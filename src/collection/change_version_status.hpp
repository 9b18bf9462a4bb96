#pragma once

#include <string>

#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `change-version-status` command: one success line on standard output (also when
/// silent); on failure the error on standard output and exit status 1.
void ExecuteChangeVersionStatus(const common::KAConf& conf,
                                const common::ChangeVersionStatusArgs& args,
                                const std::string& collectionType);

}  // namespace kavro::collection
