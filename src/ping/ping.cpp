#include "ping/ping.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/http.hpp"
#include "base/outcome.hpp"
#include "base/url.hpp"
#include "common/request/client.hpp"
#include "common/request/config.hpp"

namespace kavro::ping {
namespace {

constexpr const char* kFailed = "Ops, something went wrong :(\n";
constexpr const char* kSucceeded = "Successfully pinged Kavro servers.\nEverything is fine.\n";

}  // namespace

base::Outcome Execute(const common::GlobalArgs& global, const base::RunContext& run) {
  // The base URL is used exactly as given (a trailing "/" is kept); the token is escaped so
  // that one holding "&", "+" or "=" still arrives whole as the single token value.
  const common::Address address = common::MakeAddress(
      global.BaseUrl, "/v2/people", {{"limit", "0"}, {"token", global.Token, true}});
  // The status alone decides, so the body is never waited for; the run's time-out bounds the
  // wait for the status, as it does for every other call.
  const common::KavroApiClient client =
      common::NewKavroApiClient(common::DefaultConfig(global), run.console, "", "");
  base::http::Request request;
  request.url = address.url;
  request.shownUrl = address.shown;
  request.wantBody = &base::http::NoBody;
  base::http::Response response;
  if (client.performByStatus(common::Call::Ping, request, response, false)) {
    return base::Outcome::Failure(base::Outcome::Stream::kErr, kFailed);
  }
  run.console.Err(kSucceeded);
  return base::Outcome::Success();
}

}  // namespace kavro::ping
