#pragma once

#include <chrono>
#include <optional>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/retry.hpp"

namespace kavro::common {

/// The calls of the service layer, as far as trying them again goes.
enum class Call { BulkUpload, Lookup, CollectionCall, Ping };

/// What a failed attempt came to, as far as trying again goes; each failure is the first of
/// these that fits.
enum class Failure {
  TryLater,  ///< status 408, 429, 502 or 504, or a 503 whose Retry-After field asks for a wait
  NoAnswer,  ///< the exchange failed: nothing came back, or the body broke off
  Refused,   ///< a fatal API error (400, 401, 403): every further attempt would be refused alike
  Other,     ///< any other error: an error envelope, an undecodable body, another status
};

/// Which failures of one call are tried again, and how often it may be tried at all.
struct RetryRule {
  Call call;
  bool tryLater;
  bool noAnswer;
  bool other;
  bool runPolicy;  ///< attempts and waits of the run's policy; otherwise one attempt
};

/// Every call's rule side by side; a refused attempt is never tried again. An upload body that
/// may have reached the service is not sent again unless the service said it was not taken
/// in; a lookup only reads, so any failure but a refusal is worth another attempt; the
/// collection calls and the ping report their first answer.
// clang-format off
inline constexpr RetryRule kRetryRules[] = {
    // call                 tryLater noAnswer other  runPolicy
    {Call::BulkUpload,      true,    false,   false, true},
    {Call::Lookup,          true,    true,    true,  true},
    {Call::CollectionCall,  false,   false,   false, false},
    {Call::Ping,            false,   false,   false, false},
};
// clang-format on

/// Whether `call` makes another attempt after one that came to `failure`.
bool TriedAgain(Call call, Failure failure);

/// How often `call` is tried and how long is waited in between: `runPolicy` or one attempt.
base::RetryPolicy AttemptsOf(Call call, const base::RetryPolicy& runPolicy);

/// What an attempt that failed came to: by the answer's status first (a transient status needs
/// no body to be judged), then by the exchange, then by `judged`, the judgement of the answer
/// (none while the answer is still to be judged: then Other).
Failure FailureOf(const base::http::Response& response, const base::Error& transportError,
                  const base::Error& judged = {});

/// The longest wait a service may ask for before another attempt.
inline constexpr base::Duration kLongestAskedWait = std::chrono::seconds(60);

/// The wait a 429 or 503 answer asks for in its Retry-After field (seconds or an HTTP date),
/// at most kLongestAskedWait; none when it asks for none.
std::optional<base::Duration> AskedWait(const base::http::Response& response);

/// The wait before the next attempt: the larger of the doubling wait `backoff` and `asked`.
base::Duration RetryWait(base::Duration backoff, std::optional<base::Duration> asked);

}  // namespace kavro::common
