#pragma once

#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args.hpp"
#include "common/models.hpp"

namespace kavro::common {

/// The `status` command: prints "Collection: <name>" and the status block of the first
/// progress item on standard output (nothing for an empty list). On failure the outcome
/// is the error on standard error, status 1.
base::Outcome ExecuteStatus(const KAConf& conf, const StatusArgs& args,
                            const std::string& collectionType, base::Console& console);

}  // namespace kavro::common
