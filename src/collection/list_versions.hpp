#pragma once

#include <string>

#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `list-versions` command: the collection line, the title line and one coloured line
/// per version on standard output, deleted ones only with --all-versions. On failure writes
/// a fatal log line (exit status 1).
void ExecuteListVersions(const common::KAConf& conf, const common::ListVersionsArgs& args,
                         const std::string& collectionType);

}  // namespace kavro::collection
