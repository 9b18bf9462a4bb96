#pragma once

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args.hpp"
#include "people/people.hpp"

namespace kavro::people {

/// `people upload`: loads the input's rows into the person collection `args.Portfolio`
/// through the shared upload workflow. On failure the outcome is "ERROR:" and the error on
/// standard output, status 1.
base::Outcome ExecuteUpload(const KAConf& conf, const common::UploadArgs& args,
                            base::Console& console);

}  // namespace kavro::people
