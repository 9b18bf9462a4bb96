#pragma once

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args.hpp"
#include "company/company.hpp"

namespace kavro::company {

/// `company upload`: loads the input's rows into the company collection `args.Portfolio`
/// through the shared upload workflow. On failure the outcome is "ERROR:" and the error on
/// standard output, status 1.
base::Outcome ExecuteUpload(const KAConf& conf, const common::UploadArgs& args,
                            base::Console& console);

}  // namespace kavro::company
