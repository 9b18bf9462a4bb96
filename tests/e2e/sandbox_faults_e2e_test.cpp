// The sandbox's injected failures, as a client that keeps its connection sees them.
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "support/sandbox_process.hpp"

namespace kavro::testing {
namespace {

// A failure answered before the request's body was read left that body on the connection,
// where the server took it for the next request.
TEST(SandboxFaults, InjectedFailuresLeaveTheKeptConnectionUsable) {
  SandboxProcess sandbox("tok_SANDBOX_1", {"--fail-rate", "0.5", "--fail-status", "503"});
  ASSERT_FALSE(sandbox.url().empty());
  base::http::Client client(10 * base::kSecond);
  base::http::Request request;
  request.method = "PUT";
  request.url = sandbox.url() + "/v2/customdata/missing?token=" + sandbox.token();
  request.headers = {{"Content-Type", "application/octet-stream"}};
  // More than the server reads ahead with the header fields (and drops with them), less than
  // what makes the client stop sending when an answer comes early.
  request.body.assign(20000, 'x');
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    base::http::Response response;
    base::Error err = client.Do(request, response);
    ASSERT_FALSE(err) << err.text();
    statuses.push_back(response.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{404, 503, 404, 503}));
}

// The demo's failed run needs its failures at a known place, and the requests after them
// answered, so that the run can be finished against the same service.
TEST(SandboxFaults, FailedRunAtAKnownPlace) {
  struct Case {
    std::vector<std::string> options;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {{"--fail-from", "3", "--fail-count", "2"}, {404, 404, 502, 502, 404, 404}},
      {{"--fail-from", "5"}, {404, 404, 404, 404, 502, 502}},
      {{"--fail-from", "1", "--fail-count", "1", "--fail-status", "429"},
       {429, 404, 404, 404, 404, 404}},
  };
  for (const Case& c : cases) {
    SandboxProcess sandbox("tok_SANDBOX_1", c.options);
    ASSERT_FALSE(sandbox.url().empty());
    base::http::Client client(10 * base::kSecond);
    base::http::Request request;
    request.method = "GET";
    request.url = sandbox.url() + "/v2/customdata/missing?token=" + sandbox.token();
    std::vector<int> statuses;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      base::http::Response response;
      ASSERT_FALSE(client.Do(request, response));
      statuses.push_back(response.status);
    }
    EXPECT_EQ(statuses, c.statuses) << c.options[1];
  }
}

}  // namespace
}  // namespace kavro::testing
