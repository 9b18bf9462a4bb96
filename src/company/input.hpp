#pragma once

#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "common/input/processor.hpp"

namespace kavro::company {

/// A company identifier as the service knows it: white space (in the Unicode sense) trimmed at
/// both ends.
std::string_view transformId(std::string_view id);

/// The input processor of the company upload: match field "kavroId", this package's key
/// transform.
common::InputProcessor NewCompanyInputProcessor(std::string inputFile,
                                                std::string defaultReportStatus, bool silent,
                                                base::Duration pbRefreshRate);

}  // namespace kavro::company
