#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::base {

/// Form or query fields: each name with its values, kept in ascending name order.
using Values = std::map<std::string, std::vector<std::string>>;

/// Escapes a text for use as a query or form value: letters, digits and "-_.~" stay, a blank
/// becomes "+", every other byte "%XX" (capital hex).
std::string QueryEscape(std::string_view text);

/// Escapes a text for use as one path segment: "/", "?", "#", "%" and blanks are escaped, so the
/// text can neither add a path level nor start a query or fragment.
std::string PathEscape(std::string_view text);

/// The standard form encoding: "name=value" pairs in ascending name order (a name's values in
/// their own order), both sides query-escaped, joined by "&".
std::string EncodeForm(const Values& fields);

}  // namespace kavro::base
