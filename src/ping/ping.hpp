#pragma once

#include "common/args/args.hpp"

namespace kavro::ping {

/// The connectivity check: one GET of "<baseUrl>/v2/people?limit=0&token=<token>" bounded by
/// the run's HTTP time-out, judged by the answer's status alone (its body is not waited for).
/// Status 200 prints the two success lines on standard error and returns; anything else prints
/// "Ops, something went wrong :(" there and ends the process with status 1. Reads only `Token`
/// and `BaseUrl`; `--silent` does not apply.
void Execute(const common::GlobalArgs& global);

}  // namespace kavro::ping
