/*
 * Runs the ping command against a local fake service and checks its exit code, the text it writes
 * to standard error and the request it sends. Each case gives a FakeService a canned answer,
 * points the global options' base URL at it and runs Execute through RunCommand, which returns the
 * exit code and the captured output. Only the status decides the outcome: 200 succeeds whatever
 * the body, and any other status or a transport failure gives exit code 1 and the same apology
 * line.
 */
#include "ping/ping.hpp"

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/run_command.hpp"

namespace kavro::ping {
namespace {

using kavro::testing::CommandRun;
using kavro::testing::RunCommand;

using kavro::testing::CannedAnswer;
using kavro::testing::FakeService;
using kavro::testing::GlobalOptions;

class PingTest : public ::testing::Test {
 protected:
  // In the threadsafe style a death test re-runs the test binary from the start instead of forking
  // a process that may already have threads running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The status alone decides: any body, even one that never comes, is not waited for.
TEST_F(PingTest, SucceedsOnStatus200WithAnyBody) {
  const std::pair<const char*, kavro::testing::Fault> cases[] = {
      {"", kavro::testing::Fault::None},
      {"not json", kavro::testing::Fault::None},
      {"{\"items\":[]}", kavro::testing::Fault::None},
      {"{\"items\":[]}", kavro::testing::Fault::StallBody},
  };
  for (const auto& [body, fault] : cases) {
    SCOPED_TRACE(body);
    FakeService service;
    CannedAnswer answer{200, body, "text/plain", {}};
    answer.fault = fault;
    service.Answer(answer);
    GlobalOptions global;
    global.baseUrl = service.url();
    CommandRun run =
        RunCommand([&](const base::RunContext& run) { return Execute(global.args, run); });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "Successfully pinged Kavro servers.\nEverything is fine.\n");
  }
}

TEST_F(PingTest, SendsTokenEscapedAndBaseUrlAsGiven) {
  FakeService service;
  GlobalOptions global;
  global.token = "a&b+c=d e";
  // The trailing slash is kept as given, so the request path comes out as "//v2/people".
  global.baseUrl = service.url() + "/";
  RunCommand([&](const base::RunContext& run) { return Execute(global.args, run); });
  auto request = service.last();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "//v2/people");
  // The token is form-encoded in the query: & becomes %26, + becomes %2B, = becomes %3D and a
  // space becomes +.
  EXPECT_EQ(request.query, "limit=0&token=a%26b%2Bc%3Dd+e");
}

TEST_F(PingTest, FailsOnAnyOtherStatus) {
  for (int status : {201, 204, 401, 500}) {
    FakeService service;
    service.Answer({status, "{}", "application/json", {}});
    GlobalOptions global;
    global.baseUrl = service.url();
    CommandRun run =
        RunCommand([&](const base::RunContext& run) { return Execute(global.args, run); });
    EXPECT_EQ(run.exitCode, 1) << status;
    EXPECT_EQ(run.err, "Ops, something went wrong :(\n") << status;
  }
}

TEST_F(PingTest, FailsOnTransportErrors) {
  // Neither a port from ClosedPort nor an empty base URL gives a response, and both take the
  // failure path that a bad status takes.
  for (std::string base :
       {"http://127.0.0.1:" + std::to_string(kavro::testing::ClosedPort()), std::string()}) {
    GlobalOptions global;
    global.baseUrl = base;
    CommandRun run =
        RunCommand([&](const base::RunContext& run) { return Execute(global.args, run); });
    EXPECT_EQ(run.exitCode, 1) << base;
    EXPECT_EQ(run.err, "Ops, something went wrong :(\n") << base;
  }
}

}  // namespace
}  // namespace kavro::ping
