#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kavro::base {

/// A span of time, to the nanosecond, either sign: about 292 years each way.
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kMillisecond = std::chrono::milliseconds(1);
inline constexpr Duration kSecond = std::chrono::seconds(1);

/// Reads "1s", "500ms", "1m30s", "1.5h", "-2us": decimal numbers, each with an optional fraction
/// and a unit (ns, us, µs, ms, s, m, h); "0" needs no unit. A value beyond 64 bits of
/// nanoseconds is an error, never a wrap-around.
Error ParseDuration(std::string_view text, Duration& out);

/// Prints a duration the way ParseDuration reads it: "0s", "1s", "1m4s", "1h0m0s", "1.5s",
/// "500ms", "2µs".
std::string FormatDuration(Duration d);

/// The wait after failed attempt `attempt` (from 0): `interval` × 2^attempt, saturating at the
/// largest Duration instead of wrapping around; 0 when `interval` is not positive.
Duration Backoff(Duration interval, std::int64_t attempt);

}  // namespace kavro::base
