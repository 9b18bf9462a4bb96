#include "base/retry.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kavro::base {

bool SleepFor(Duration wait, std::stop_token stop) {
  // In steps, as a deadline of "now" plus the longest wait would overflow the clock.
  constexpr Duration kStep = std::chrono::hours(1);
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (wait > Duration::zero() && !stop.stop_requested()) {
    const Duration step = std::min(wait, kStep);
    wake.wait_for(lock, stop, step, [] { return false; });
    wait -= step;
  }
  return !stop.stop_requested();
}

namespace {

// Per thread, so that the lookup workers each number their own attempts; it spares every call
// between a retry loop and the transport from passing the number on for the trace alone.
thread_local std::int64_t currentAttempt = 0;

}  // namespace

std::int64_t CurrentAttempt() { return currentAttempt > 0 ? currentAttempt : 1; }

RetryEnd Retry(const RetryPolicy& policy, std::stop_token stop,
               const std::function<Attempt(Duration& wait)>& attempt) {
  struct Restore {
    std::int64_t outer = currentAttempt;
    ~Restore() { currentAttempt = outer; }
  } restore;
  for (std::int64_t number = 0; number < policy.attempts; ++number) {
    currentAttempt = number + 1;
    Duration wait = Backoff(policy.wait, number);
    if (attempt(wait) == Attempt::Settled) return RetryEnd::Settled;
    if (!SleepFor(wait, stop)) return RetryEnd::Cancelled;
  }
  return RetryEnd::Exhausted;
}

}  // namespace kavro::base
