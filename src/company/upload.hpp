#pragma once

#include "common/args/args.hpp"
#include "company/company.hpp"

namespace kavro::company {

/// `company upload`: loads the input's rows into the company collection `args.Portfolio`
/// through the shared upload workflow. Returns on success; on failure prints "ERROR:" and the
/// error on standard output and ends the process with status 1.
void ExecuteUpload(const KAConf& conf, const common::UploadArgs& args);

}  // namespace kavro::company
