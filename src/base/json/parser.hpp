#pragma once

// What the readers built on simdjson share (the tree reading, the token-by-token reading and the
// reading of record lists). For base/json's own files: it brings the parser's header along.
#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/read.hpp"

namespace kavro::base::json {

/// The Value of a parsed tree element, nested members and elements included.
Value FromTree(simdjson::dom::element element);

/// The error text of a parser failure: "invalid JSON: " and the parser's message.
Error ReadError(simdjson::error_code code);

/// `text` with both repairs the parser needs: each byte that is not part of well-formed UTF-8
/// and each escaped UTF-16 surrogate that is not part of a pair read as U+FFFD. Returns `text`
/// itself when it needs neither, else a view of the repaired copy in `storage`.
std::string_view Repaired(std::string_view text, std::string& storage);

}  // namespace kavro::base::json
