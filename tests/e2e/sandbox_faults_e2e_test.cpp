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

}  // namespace
}  // namespace kavro::testing
