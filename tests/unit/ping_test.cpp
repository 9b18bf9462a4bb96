#include "ping/ping.hpp"

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/global_args.hpp"

namespace kavro::ping {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::FakeService;
using kavro::testing::GlobalOptions;

class PingTest : public ::testing::Test {
 protected:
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
    ::testing::internal::CaptureStderr();
    Execute(global.args);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Successfully pinged Kavro servers.\nEverything is fine.\n");
  }
}

TEST_F(PingTest, SendsTokenEscapedAndBaseUrlAsGiven) {
  FakeService service;
  GlobalOptions global;
  global.token = "a&b+c=d e";
  global.baseUrl = service.url() + "/";
  ::testing::internal::CaptureStderr();
  Execute(global.args);
  ::testing::internal::GetCapturedStderr();
  auto request = service.last();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "//v2/people");
  EXPECT_EQ(request.query, "limit=0&token=a%26b%2Bc%3Dd+e");
}

TEST_F(PingTest, FailsOnAnyOtherStatus) {
  for (int status : {201, 204, 401, 500}) {
    EXPECT_EXIT(
        {
          FakeService service;
          service.Answer({status, "{}", "application/json", {}});
          GlobalOptions global;
          global.baseUrl = service.url();
          Execute(global.args);
        },
        ::testing::ExitedWithCode(1), "^Ops, something went wrong :\\(\n$")
        << status;
  }
}

TEST_F(PingTest, FailsOnTransportErrors) {
  for (std::string base :
       {"http://127.0.0.1:" + std::to_string(kavro::testing::ClosedPort()), std::string()}) {
    EXPECT_EXIT(
        {
          GlobalOptions global;
          global.baseUrl = base;
          Execute(global.args);
        },
        ::testing::ExitedWithCode(1), "^Ops, something went wrong :\\(\n$")
        << base;
  }
}

}  // namespace
}  // namespace kavro::ping
