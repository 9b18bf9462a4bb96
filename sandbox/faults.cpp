#include "faults.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/duration.hpp"
#include "service.hpp"

namespace kavro::sandbox {
namespace {

constexpr const char* kFaultPath = "/_sandbox/fault";

struct Counters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> failable{0};  // requests that --fail-path lets fail
  std::mutex mutex;
  // A connection is told apart by the client's address and port: a client that keeps its
  // connection alive comes back from the same port.
  std::set<std::pair<std::string, int>> peers;
};

}  // namespace

bool ParseFaultOption(const std::string& name, const std::string& value, FaultOptions& options,
                      std::string& error) {
  if (name == "--latency") {
    base::Duration latency{};
    if (base::ParseDuration(value, latency) || latency < base::Duration::zero()) {
      error = "invalid duration " + value;
    } else {
      options.latency = latency;
    }
    return true;
  }
  if (name == "--fail-rate") {
    char* end = nullptr;
    double rate = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(rate >= 0 && rate <= 1)) {
      error = "invalid rate " + value + " (0 to 1)";
    } else {
      options.failRate = rate;
    }
    return true;
  }
  if (name == "--fail-from" || name == "--fail-count") {
    char* end = nullptr;
    const unsigned long long count = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || value[0] == '-') {
      error = "invalid count " + value;
    } else {
      (name == "--fail-from" ? options.failFrom : options.failCount) = count;
    }
    return true;
  }
  if (name == "--fail-path") {
    if (value.empty()) {
      error = "empty path text";
    } else {
      options.failPath = value;
    }
    return true;
  }
  if (name == "--fail-status") {
    char* end = nullptr;
    long status = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || status < 100 || status > 599) {
      error = "invalid status " + value;
    } else {
      options.failStatus = static_cast<int>(status);
    }
    return true;
  }
  return false;
}

void InstallFaults(httplib::Server& server, const FaultOptions& options) {
  auto counters = std::make_shared<Counters>();
  server.Get("/_sandbox/stats", [counters](const httplib::Request&, httplib::Response& response) {
    std::size_t connections = 0;
    {
      std::lock_guard lock(counters->mutex);
      connections = counters->peers.size();
    }
    SendJson(response, 200,
             "{\"connections\":" + std::to_string(connections) +
                 ",\"requests\":" + std::to_string(counters->requests.load()) + "}");
  });
  // The pre-routing handler runs before the server reads a request's body, and an answer given
  // there would leave the body on the connection to be parsed as the next request. A request
  // to fail is sent to this route instead, which the server reaches with the body read.
  auto fail = [&options](const httplib::Request&, httplib::Response& response) {
    SendError(response, options.failStatus, "sandbox: injected failure");
  };
  server.Get(kFaultPath, fail);
  server.Post(kFaultPath, fail);
  server.Put(kFaultPath, fail);
  server.Patch(kFaultPath, fail);
  server.Delete(kFaultPath, fail);
  server.set_pre_routing_handler(
      [&options, counters](const httplib::Request& request, httplib::Response&) {
        using Handled = httplib::Server::HandlerResponse;
        if (request.path.starts_with("/_sandbox/")) return Handled::Unhandled;
        counters->requests.fetch_add(1);
        {
          std::lock_guard lock(counters->mutex);
          counters->peers.emplace(request.remote_addr, request.remote_port);
        }
        if (options.latency > base::Duration::zero()) std::this_thread::sleep_for(options.latency);
        // Failures are spread evenly rather than drawn at random, so a run is repeatable: request n
        // fails when the running share of failures would otherwise fall behind the rate.
        if (!options.failPath.empty() && request.path.find(options.failPath) == std::string::npos) {
          return Handled::Unhandled;
        }
        const std::uint64_t n = counters->failable.fetch_add(1);
        // A run of failures at a known place, for a demo of a run that stops half-way: the
        // requests before it and after it are answered as usual.
        const bool inFailedRun =
            options.failFrom > 0 && n + 1 >= options.failFrom &&
            (options.failCount == 0 || n + 1 < options.failFrom + options.failCount);
        if (inFailedRun ||
            (options.failRate > 0 && std::floor(static_cast<double>(n + 1) * options.failRate) >
                                         std::floor(static_cast<double>(n) * options.failRate))) {
          // The server hands its own, non-const request to this handler.
          const_cast<httplib::Request&>(request).path = kFaultPath;
        }
        return Handled::Unhandled;
      });
}

}  // namespace kavro::sandbox
