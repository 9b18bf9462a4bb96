// kavro-sandbox: a local stand-in for the data service, for the demo, the end-to-end tests and
// the benchmarks. Everything lives in memory and is gone when the process ends.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bulk.hpp"
#include "collections.hpp"
#include "faults.hpp"
#include "people.hpp"
#include "service.hpp"
#include "store.hpp"

namespace {

using kavro::sandbox::FaultOptions;
using kavro::sandbox::Options;

// Written to stdout for --help, and to stderr after the message for every usage error.
constexpr const char* kUsage =
    "usage: kavro-sandbox --port N --token T [--latency D] [--fail-rate P] [--fail-from N\n"
    "                     [--fail-count M]] [--fail-status N] [--fail-path TEXT]\n"
    "  --latency D      sleep D (for example 20ms) before answering each request\n"
    "  --fail-rate P    answer a share P (0 to 1) of the requests with --fail-status\n"
    "  --fail-from N    answer the N-th request (1 for the first) and those after it with\n"
    "                   --fail-status\n"
    "  --fail-count M   only M requests from the --fail-from one on (default: all of them)\n"
    "  --fail-status N  the status of those answers (default 502)\n"
    "  --fail-path TEXT only requests whose path holds TEXT may fail (the rate counts them)\n"
    "  GET /_sandbox/stats gives the requests and TCP connections seen so far\n";

// Exit status 2 marks a usage error, kept apart from 1 for a failed bind or listen.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "kavro-sandbox: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

Options parseOptions(int argc, char** argv, FaultOptions& faults) {
  Options options;
  // Every option except --help takes the next argument as its value, so a name given last without
  // a value is an error.
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) usageError("missing value for " + std::string(name));
    std::string value = argv[++i];
    std::string faultError;
    // Fault options are tried first; ParseFaultOption returns true for its own names even when
    // their value is bad, so faultError has to be checked apart from the return value.
    if (kavro::sandbox::ParseFaultOption(std::string(name), value, faults, faultError)) {
      if (!faultError.empty()) usageError(faultError);
    } else if (name == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // The end pointer check rejects empty text and trailing characters such as "80x"; 0 is
      // accepted and means any free port.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        usageError("invalid port " + value);
      }
      options.port = static_cast<int>(port);
    } else if (name == "--token") {
      options.token = value;
    } else {
      usageError("unknown option " + std::string(name));
    }
  }
  // Checked after the loop, so --token can appear anywhere; an empty value counts as missing.
  if (options.token.empty()) usageError("--token is required");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  FaultOptions faults;
  Options options = parseOptions(argc, argv, faults);
  // The store is seeded before any route exists; the handlers keep references to store, options
  // and faults, all locals that live until main returns.
  kavro::sandbox::Store store;
  store.AddDemoCollections();

  httplib::Server server;
  // Clients keep their connections for many requests; the library's default closes a
  // connection after five.
  server.set_keep_alive_max_count(1000000);
  // Turns off the delay of small segments so short replies are not held back on kept-alive
  // connections.
  server.set_tcp_nodelay(true);
  // 64 << 20 bytes is 64 MiB, the largest request body accepted, which also bounds a bulk chunk.
  server.set_payload_max_length(size_t{64} << 20);
  // InstallFaults keeps a reference to `faults`, which lives until main returns and so outlives
  // the server.
  kavro::sandbox::InstallFaults(server, faults);

  // The connectivity check: a people lookup asking for no items.
  server.Get("/v2/people",
             [&options](const httplib::Request& request, httplib::Response& response) {
               if (!kavro::sandbox::Authorized(request, response, options)) return;
               kavro::sandbox::SendJson(response, 200,
                                        R"({"items":[],"meta":{"count":0,"limit":0,"offset":0}})");
             });
  kavro::sandbox::AddPeopleRoutes(server, options);
  kavro::sandbox::AddCollectionRoutes(server, store, options);
  kavro::sandbox::AddBulkRoute(server, store, options);

  int port = options.port;
  // Port 0 asks the system for a free port, and bind_to_any_port returns the one chosen; a failed
  // fixed bind becomes -1 so both failures take the same exit.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "kavro-sandbox: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  // The bound address is flushed at once so a process reading stdout through a pipe learns the
  // port before listen_after_bind blocks.
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
