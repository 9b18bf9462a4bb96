#pragma once

#include <string>

namespace kavro::testing {

/// Parses `text`, which must be exactly one JSON document, and gives it in one canonical compact
/// form (members in name order, no blanks), so that two documents compare equal exactly when
/// they hold the same values; "not JSON: <why>" when it does not parse.
std::string CanonicalJson(const std::string& text);

}  // namespace kavro::testing
