#pragma once

#include <cstdint>
#include <string>

#include "base/duration.hpp"

namespace httplib {
class Server;
}

namespace kavro::sandbox {

/// Behaviour applied to every request before it reaches its route, for benchmarks and demos.
struct FaultOptions {
  base::Duration latency{};  ///< --latency: sleep this long before answering each request
  double failRate = 0;       ///< --fail-rate: share of requests (0..1) answered with failStatus
  int failStatus = 502;      ///< --fail-status
  /// --fail-from: answer the requests from this one on (1 for the first) with failStatus; 0
  /// for none. Counted as the stats count them.
  std::uint64_t failFrom = 0;
  /// --fail-count: how many requests from failFrom on fail; 0 for all of them.
  std::uint64_t failCount = 0;
  /// --fail-path: when set, only requests whose path holds this text may fail, and the rate
  /// is a share of those requests alone (a run can then fail its uploads, not its checks)
  std::string failPath;
};

/// Reads the value of one of the options above; returns false when `name` is not one of them
/// and sets `error` when the value is malformed.
bool ParseFaultOption(const std::string& name, const std::string& value, FaultOptions& options,
                      std::string& error);

/// Installs the pre-routing handler that applies `options` to every route, counts requests and
/// the TCP connections they came on, and serves GET /_sandbox/stats
/// ({"connections":N,"requests":M}); the stats route itself is neither delayed, failed nor
/// counted. `options` must outlive the server.
void InstallFaults(httplib::Server& server, const FaultOptions& options);

}  // namespace kavro::sandbox
