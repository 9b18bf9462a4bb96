#pragma once

#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args.hpp"
#include "common/models.hpp"

namespace kavro::common {

/// The `change-active-version` command: one success line on standard output (also when
/// silent); on failure the outcome is the error on standard output, status 1
/// (a fatal log line when the change cannot even be formed).
base::Outcome ExecuteChangeActiveVersion(const KAConf& conf, const ChangeActiveVersionArgs& args,
                                         const std::string& collectionType, base::Console& console);

}  // namespace kavro::common
