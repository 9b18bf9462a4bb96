#pragma once

#include "base/outcome.hpp"
#include "base/run_context.hpp"
#include "common/args/args.hpp"
#include "common/collection_type.hpp"
#include "common/request/config.hpp"

namespace kavro::collection {

/// Declares `upload` under `parent` (the command of `type`) with its flags and its entry, and
/// returns its option record. The types differ only in the help texts and in the short letter
/// of `--version-id`; `type` outlives the tree.
common::Declared<common::UploadArgs> DeclareUpload(cli::Command& parent,
                                                   const common::GlobalArgs& global,
                                                   const common::CollectionType& type);

/// `upload`: loads the input's rows into the collection `args.Portfolio` of `type` through the
/// shared upload workflow. On failure the outcome is "ERROR:" and the error on standard
/// output, status 1. With --json, the run's summary (RunResultJson) is the one thing on
/// standard output, whatever the outcome; every other line goes to standard error.
base::Outcome ExecuteUpload(const common::KAConf& conf, const common::CollectionType& type,
                            const common::UploadArgs& args, const base::RunContext& run);

}  // namespace kavro::collection
