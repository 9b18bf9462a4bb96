#pragma once

#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `status` command: prints "Collection: <name>" and the status block of the first
/// progress item on standard output (nothing for an empty list). On failure the outcome
/// is the error on standard error, status 1.
base::Outcome ExecuteStatus(const common::KAConf& conf, const common::StatusArgs& args,
                            const std::string& collectionType, base::Console& console);

}  // namespace kavro::collection
