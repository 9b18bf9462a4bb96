#pragma once

#include <string>

#include "common/args/args.hpp"

namespace kavro::common {

/// Declares `--report`/`-r` with the default "report_<stamp>.json".
const std::string& DeclareReportFlag(cli::Command& command, const std::string& stamp);

/// Declares an `upload` command under `parent`. The two collection types differ only in the
/// help texts and in the short letter of `--version-id` (0 for none).
Declared<UploadArgs> DeclareUpload(cli::Command& parent, const GlobalArgs& global,
                                   const std::string& help, const std::string& inputHelp,
                                   char versionLetter);

}  // namespace kavro::common
