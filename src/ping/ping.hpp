#pragma once

#include "common/args.hpp"

namespace kavro::ping {

/// The connectivity check: one GET of "<baseUrl>/v2/people?limit=0&token=<token>" with a plain
/// client (no overall time-out). Status 200 prints the two success lines on standard error and
/// returns; anything else prints "Ops, something went wrong :(" there and ends the process with
/// status 1. Reads only `Token` and `BaseUrl`; `--silent` does not apply.
void Execute(const common::GlobalArgs& global);

}  // namespace kavro::ping
