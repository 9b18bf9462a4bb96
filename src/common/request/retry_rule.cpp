/*
 * Decides whether a failed service call is tried again. FailureOf sorts a failed attempt into one
 * kind, and TriedAgain reads that kind against the call's row in kRetryRules. AttemptsOf picks the
 * run's policy or a single attempt, and AskedWait and RetryWait merge a wait the service asks for
 * with the doubling backoff.
 */
#include "common/request/retry_rule.hpp"

#include <algorithm>

namespace kavro::common {
namespace {

const RetryRule& ruleOf(Call call) {
  for (const RetryRule& rule : kRetryRules) {
    if (rule.call == call) return rule;
  }
  // Every call has its row; a missing one is a programming error caught by the tests.
  return kRetryRules[0];
}

}  // namespace

bool TriedAgain(Call call, Failure failure) {
  const RetryRule& rule = ruleOf(call);
  switch (failure) {
    case Failure::TryLater: return rule.tryLater;
    case Failure::NoAnswer: return rule.noAnswer;
    // A refusal is never tried again, whatever the call's row says.
    case Failure::Refused: return false;
    case Failure::Other: return rule.other;
  }
  return false;
}

base::RetryPolicy AttemptsOf(Call call, const base::RetryPolicy& runPolicy) {
  // A call without runPolicy gets one attempt and no wait.
  return ruleOf(call).runPolicy ? runPolicy : base::RetryPolicy{1, base::Duration::zero()};
}

Failure FailureOf(const base::http::Response& response, const base::Error& transportError,
                  const base::Error& judged) {
  const int status = response.status;
  // Status is checked before the transport error, so a 503 without Retry-After falls through to
  // NoAnswer, Refused or Other.
  if (status == 408 || status == 429 || status == 502 || status == 504 ||
      (status == 503 && AskedWait(response))) {
    return Failure::TryLater;
  }
  if (transportError) return Failure::NoAnswer;
  if (judged.api() && judged.api()->fatal) return Failure::Refused;
  return Failure::Other;
}

std::optional<base::Duration> AskedWait(const base::http::Response& response) {
  std::optional<base::Duration> asked =
      base::http::RetryAfter(response, std::chrono::system_clock::now());
  // For example, a Retry-After of 300 seconds is cut to 60 seconds.
  if (asked) asked = std::min(*asked, kLongestAskedWait);
  return asked;
}

base::Duration RetryWait(base::Duration backoff, std::optional<base::Duration> asked) {
  // For example, a backoff of 4s with an asked wait of 10s gives 10s; with an asked wait of 2s it
  // stays 4s.
  return asked ? std::max(backoff, *asked) : backoff;
}

}  // namespace kavro::common
