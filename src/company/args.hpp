#pragma once

#include "common/args/args.hpp"

namespace kavro::company {

/// Declares `upload` under `parent` (the `company` command).
common::Declared<common::UploadArgs> SetUpUploadArgs(cli::Command& parent,
                                                     const common::GlobalArgs& global);

}  // namespace kavro::company
