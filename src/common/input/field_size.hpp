#pragma once

#include <cstdint>
#include <string_view>

namespace kavro::common {

/// The bytes one field is reckoned to take in a comma-separated line: its length, plus the
/// enclosing quotes and one doubling per inner double quote when it has any, plus the
/// separator or line end after it. Only double quotes count as a reason to quote.
inline std::int64_t sizeOfAField(std::string_view field) {
  // Quotes are rare and fields short: a plain count the compiler turns into vector compares
  // beats a call per quote.
  std::int64_t quotes = 0;
  for (char c : field) quotes += c == '"';
  return static_cast<std::int64_t>(field.size()) + (quotes > 0 ? quotes + 2 : 0) + 1;
}

}  // namespace kavro::common
