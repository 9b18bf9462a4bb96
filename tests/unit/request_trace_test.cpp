// The request trace: one line per request, header fields and the start of bodies at level 2,
// the token masked in every form it takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/duration.hpp"
#include "base/http.hpp"
#include "base/retry.hpp"
#include "collection/commands.hpp"
#include "common/request/client.hpp"
#include "common/request/config.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/run_command.hpp"

namespace kavro::base::http {
namespace {

using kavro::testing::FakeService;
using kavro::testing::RunCommand;

// The raw token has an '&', so escaping it for a query or form body turns it into kEscaped (with
// %26). Each case checks that neither form appears in the trace. kShown is the form the trace is
// expected to print instead.
constexpr const char* kToken = "tok_SECRET_1&2";
constexpr const char* kEscaped = "tok_SECRET_1%262";
constexpr const char* kShown = "tok_SE****";

// The trace of a run with the token, on `console`.
Trace tokenTrace(std::int64_t level, Console& console) {
  // Only the token and the debug level are set; every other configuration field keeps its default.
  // The returned Trace writes to `console`.
  common::KAConf conf;
  conf.Token = kToken;
  conf.DebugLevel = level;
  return common::RequestTrace(conf, console);
}

// Every case goes through TraceText with the time fixed at 12ms and the attempt at 2, which is why
// each expected line ends with "time=12ms attempt=2".
TEST(RequestTrace, TextOfOneExchange) {
  struct Case {
    const char* name;
    std::int64_t level;
    Request request;
    Response response;
    Error err;
    std::string text;
  };
  Request get;
  // The request carries the escaped token in `url` and the masked one in `shownUrl`; the level 1
  // line prints the masked address.
  get.url = std::string("http://h/v2/x?token=") + kEscaped;
  get.shownUrl = std::string("http://h/v2/x?token=") + kShown;
  Request post;
  post.method = "POST";
  // No shownUrl is set here, so the trace masks the address itself: "user:pw@" becomes "****@" in
  // the expected line.
  post.url = "http://user:pw@h/v2/people";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = std::string("taxIds=A%2CB&token=") + kEscaped;
  Response answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", {"application/json"}}, {"X-Echo", {kToken}}};
  // This body is 14 bytes: 12 for the JSON, one newline and one control byte. At level 2 it prints
  // as two lines, with the control byte shown as '.'.
  answer.body = "{\"items\":[]}\n\x01";
  // A token that straddles the cut at 2 KiB is masked whole.
  Response longAnswer;
  longAnswer.status = 502;
  // The body holds kTraceBodyBytes-4 x's, then the 14-byte token, then 10 y's. The cut keeps only
  // "tok_" of the token, and the rest is reported as (kTraceBodyBytes-4+14+10) - kTraceBodyBytes =
  // 20 more bytes.
  longAnswer.body = std::string(kTraceBodyBytes - 4, 'x') + kToken + std::string(10, 'y');
  const std::vector<Case> cases = {
      {"level 1: the shown address only",
       1,
       get,
       answer,
       {},
       std::string("debug: GET http://h/v2/x?token=") + kShown +
           " status=200 sent=0B received=14B time=12ms attempt=2\n"},
      {"transport error: no status, the error masked",
       1,
       get,
       {},
       Error::Msg(std::string("Get \"http://h/v2/x?token=") + kShown + "\": refused " + kToken),
       std::string("debug: GET http://h/v2/x?token=") + kShown +
           " status=none sent=0B received=0B time=12ms attempt=2 error=Get \"http://h/v2/x?token=" +
           kShown + "\": refused " + kShown + "\n"},
      {"level 2: header fields and bodies, a user and password hidden",
       2,
       post,
       answer,
       {},
       std::string("debug: POST http://****@h/v2/people status=200 sent=") +
           std::to_string(post.body.size()) +
           "B received=14B time=12ms attempt=2\n"
           "debug: > Content-Type: application/x-www-form-urlencoded\n"
           "debug: > taxIds=A%2CB&token=" +
           kShown +
           "\n"
           "debug: < Content-Type: application/json\n"
           "debug: < X-Echo: " +
           kShown +
           "\n"
           "debug: < {\"items\":[]}\n"
           "debug: < .\n"},
      {"level 2: the first 2 KiB of a long body",
       2,
       get,
       longAnswer,
       {},
       std::string("debug: GET http://h/v2/x?token=") + kShown +
           " status=502 sent=0B received=" + std::to_string(longAnswer.body.size()) +
           "B time=12ms attempt=2\n"
           "debug: < " +
           std::string(kTraceBodyBytes - 4, 'x') + "tok_\n" + "debug: < ... (" +
           std::to_string(longAnswer.body.size() - kTraceBodyBytes) + " more bytes)\n"},
  };
  // All cases share one captured console; only the string TraceText returns is compared.
  CapturedConsole console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        TraceText(tokenTrace(c.level, console), c.request, c.response, c.err, 12 * kMillisecond, 2);
    EXPECT_EQ(text, c.text);
    // Every case is checked for both the raw and the escaped token, whatever the level.
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(kEscaped), std::string::npos);
  }
}

// The trace masks by the one rule every other shown text follows: a token this short is
// masked where it stands alone, not inside the header names and words it is part of.
TEST(RequestTrace, AShortTokenIsMaskedOnlyAsAWord) {
  // The one-letter token "T" also occurs inside "Content-Type" and "Token". Only the T standing
  // alone after '=' becomes "T****". sent=7B counts the raw body "Token=T", and status=none comes
  // from the empty response.
  common::KAConf conf;
  conf.Token = "T";
  conf.DebugLevel = 2;
  Request post;
  post.method = "POST";
  post.url = "http://h/v2/people";
  post.headers = {{"Content-Type", "text/plain"}};
  post.body = "Token=T";
  CapturedConsole console;
  const std::string text =
      TraceText(common::RequestTrace(conf, console), post, {}, {}, 12 * kMillisecond, 1);
  EXPECT_EQ(text,
            "debug: POST http://h/v2/people status=none sent=7B received=0B time=12ms attempt=1\n"
            "debug: > Content-Type: text/plain\n"
            "debug: > Token=T****\n");
}

TEST(RequestTrace, OneLinePerRequestWithItsAttempt) {
  FakeService service;
  // Every request gets 503 with the 4-byte body "busy", which gives received=4B in the expected
  // line.
  service.Answer({503, "busy", "text/plain", {}});
  kavro::testing::CommandRun run = RunCommand([&](const RunContext& context) {
    Client client(10 * kSecond, tokenTrace(1, context.console));
    // Three tries with no wait, and the callback always asks for another, so /v2/x is requested
    // three times. The later /v2/y request is outside Retry, and its attempt number starts again
    // at 1.
    Retry({3, Duration::zero()}, {}, [&](Duration) {
      Response response;
      (void)client.Get(service.url() + "/v2/x", response);
      return Attempt::Again;
    });
    Response response;
    (void)client.Get(service.url() + "/v2/y", response);
    return Outcome::Success();
  });
  std::vector<std::string> attempts;
  // 8 is the length of "attempt=". Taking only one character after it assumes single-digit
  // attempts.
  for (size_t at = run.err.find("attempt="); at != std::string::npos;
       at = run.err.find("attempt=", at + 1)) {
    attempts.push_back(run.err.substr(at + 8, 1));
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3", "1"})) << run.err;
  EXPECT_NE(run.err.find("debug: GET " + service.url() + "/v2/x status=503 sent=0B received=4B"),
            std::string::npos)
      << run.err;
  // The trace goes only to standard error.
  EXPECT_EQ(run.out, "");
}

// Through a command: the trace reaches standard error beside its usual lines, never the token.
TEST(RequestTrace, CommandsTraceOnlyWhenAsked) {
  FakeService service;
  kavro::testing::GlobalOptions global;
  global.token = kToken;
  global.baseUrl = service.url();
  std::string portfolio = "alpha";
  std::string version = "7";
  // Level 0 traces nothing, level 1 adds the request line, and level 2 also adds the body lines.
  for (std::int64_t level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    // The answer is set again on each pass so every level sees the same response.
    service.Answer({200, R"({"item":{"id":"alpha","version":"7","count":3}})", "", {}});
    common::KAConf conf = common::DefaultConfig(global.args);
    conf.DebugLevel = level;
    kavro::testing::CommandRun run = RunCommand([&](const RunContext& context) {
      return collection::ExecuteVersionCount(
          conf, common::VersionCountArgs{{global.args}, portfolio, version}, "person", context);
    });
    EXPECT_EQ(run.exitCode, 0);
    // The command puts the token first in the query; the line must show it masked, followed by
    // type and version in that order.
    const std::string line = "debug: GET " + service.url() +
                             "/v2/customdata/alpha/count?token=" + kShown +
                             "&type=person&version=7 status=200";
    // The request line is expected exactly when the level is above 0.
    EXPECT_EQ(run.err.find(line) != std::string::npos, level > 0) << run.err;
    // The body line is expected only at level 2.
    EXPECT_EQ(run.err.find("debug: < {\"item\"") != std::string::npos, level > 1) << run.err;
    EXPECT_EQ(run.err.find(kToken), std::string::npos);
    EXPECT_EQ(run.err.find(kEscaped), std::string::npos);
  }
}

}  // namespace
}  // namespace kavro::base::http
