#pragma once

#include <string>

#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `status` command: prints "Collection: <name>" and the status block of the first
/// progress item on standard output (nothing for an empty list). On failure prints the error
/// on standard error and ends the process with status 1.
void ExecuteStatus(const common::KAConf& conf, const common::StatusArgs& args,
                   const std::string& collectionType);

}  // namespace kavro::collection
