#pragma once

#include <string>

#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `change-active-version` command: one success line on standard output (also when
/// silent); on failure the error on standard output and exit status 1.
void ExecuteChangeActiveVersion(const common::KAConf& conf,
                                const common::ChangeActiveVersionArgs& args,
                                const std::string& collectionType);

}  // namespace kavro::collection
