#pragma once

#include "base/outcome.hpp"
#include "base/run_context.hpp"
#include "common/args/args.hpp"

namespace kavro::ping {

/// The connectivity check: one GET of "<baseUrl>/v2/people?limit=0&token=<token>" bounded by
/// the run's HTTP time-out, judged by the answer's status alone (its body is not waited for).
/// Status 200 prints the two success lines on standard error; anything else fails with
/// "Ops, something went wrong :(" there (status 1). Reads only `Token` and `BaseUrl`;
/// `--silent` does not apply.
base::Outcome Execute(const common::GlobalArgs& global, const base::RunContext& run);

}  // namespace kavro::ping
