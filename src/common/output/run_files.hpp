#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace kavro::common {

/// Refuses a run whose files would overwrite each other or its input: the output (null for a
/// command without one; with `pageSize` at least 1, each of its pages), the report, the retry
/// list (empty: none) and the input must be distinct files. Compares the files the paths name,
/// not their spelling.
base::Error CheckRunFiles(const std::string& input, const std::string* output,
                          std::int64_t pageSize, const std::string& report,
                          const std::string& retryList = {});

}  // namespace kavro::common
