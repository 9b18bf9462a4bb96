#pragma once

#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// The `change-version-status` command: one success line on standard output (also when
/// silent); on failure the outcome is the error on standard output, status 1
/// (a fatal log line when the change cannot even be formed).
base::Outcome ExecuteChangeVersionStatus(const common::KAConf& conf,
                                         const common::ChangeVersionStatusArgs& args,
                                         const std::string& collectionType, base::Console& console);

}  // namespace kavro::collection
