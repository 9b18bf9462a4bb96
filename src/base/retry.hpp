#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "base/duration.hpp"

namespace kavro::base {

/// Sleeps for `wait`, ending early when `stop` is requested. Returns false when it was.
bool SleepFor(Duration wait, std::stop_token stop);

/// How often an exchange is tried and how long is waited in between.
struct RetryPolicy {
  std::int64_t attempts = 0;  ///< at most, the first one included
  Duration wait{};            ///< after the first failed attempt; doubled after each further one
};

/// What one attempt came to: the matter is settled (well or not), or another attempt is worth it.
enum class Attempt { Settled, Again };

/// How a run of attempts ended.
enum class RetryEnd { Settled, Exhausted, Cancelled };

/// Calls `attempt(wait)` up to `policy.attempts` times, `wait` being the pause that follows it
/// when it asks for another (Backoff of the policy's wait and the attempt's number; the attempt
/// may lengthen it, for a service that asks for a longer one), and pauses so after every
/// attempt that does, the last one included. A pause ends the run with Cancelled as soon as
/// `stop` is requested.
RetryEnd Retry(const RetryPolicy& policy, std::stop_token stop,
               const std::function<Attempt(Duration& wait)>& attempt);

/// The number (from 1) of the attempt that the innermost Retry on this thread is making; 1
/// outside any. Read by the request trace, which shows it beside each request.
std::int64_t CurrentAttempt();

}  // namespace kavro::base
