#pragma once

#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `list-versions` command: the collection line, the title line and one coloured line
/// per version on standard output, deleted ones only with --all-versions. On failure the outcome
/// is a fatal log line, status 1.
base::Outcome ExecuteListVersions(const common::KAConf& conf, const common::ListVersionsArgs& args,
                                  const std::string& collectionType, base::Console& console);

}  // namespace kavro::collection
