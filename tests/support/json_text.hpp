#pragma once

#include <string>
#include <vector>

namespace kavro::testing {

/// Parses `text`, which must be exactly one JSON document, and gives it in one canonical compact
/// form (members in name order, no blanks), so that two documents compare equal exactly when
/// they hold the same values; "not JSON: <why>" when it does not parse.
std::string CanonicalJson(const std::string& text);

/// The keys of a report's "items", in the report's order, read from the report's own layout
/// (one member a line); none when it has no "items".
std::vector<std::string> ReportItemKeys(const std::string& report);

}  // namespace kavro::testing
