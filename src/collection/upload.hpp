#pragma once

#include "common/args/args.hpp"
#include "common/collection_type.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// `upload`: loads the input's rows into the collection `args.Portfolio` of `type` through the
/// shared upload workflow. Returns on success; on failure prints "ERROR:" and the error on
/// standard output and ends the process with status 1.
void ExecuteUpload(const common::KAConf& conf, const common::CollectionType& type,
                   const common::UploadArgs& args);

}  // namespace kavro::collection
