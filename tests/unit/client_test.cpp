/*
 * Tests the API client, from base URL joining to the request sent to a local FakeService.
 * DecodeKAResponse must read the envelope whatever the case of its keys, and must merge "errors"
 * maps that are named more than once. handleApiResponse turns a status, a transport error and a
 * body into an error kind, a fatal flag, an envelope and an optional stderr report; a table pins
 * each combination. AskedWait and RetryWait read Retry-After into a bounded wait. printApiError,
 * MaskToken and performRequest must keep every form of the token out of the texts that leave the
 * client.
 */
#include "common/request/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/console.hpp"
#include "common/request/token.hpp"
#include "company/company.hpp"
#include "people/people.hpp"
#include "support/fake_service.hpp"

namespace kavro::common {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::FakeService;

// Sets only the base URL and a ten-second timeout, leaving every other field at its KAConf
// default.
KAConf confWithBase(std::string baseUrl) {
  KAConf conf;
  conf.BaseUrl = std::move(baseUrl);
  conf.HttpDefaultTimeout = 10 * base::kSecond;
  return conf;
}

TEST(ApiClient, ClientsStripOneTrailingSlashFromTheBaseUrl) {
  struct Case {
    const char* base;
    const char* endpoint;
  } cases[] = {
      {"http://h", "http://h/v2/people"},
      {"http://h/", "http://h/v2/people"},
      {"http://h//", "http://h//v2/people"},
      {"http://h/prefix/", "http://h/prefix/v2/people"},
  };
  base::CapturedConsole console;
  for (const Case& c : cases) {
    auto client = NewCollectionApiClient(confWithBase(c.base), console, people::kCollectionType);
    EXPECT_EQ(client->downloadAddress().url, c.endpoint) << c.base;
    EXPECT_EQ(client->collectionType, "person");
  }
  auto company =
      NewCollectionApiClient(confWithBase("http://h/"), console, company::kCollectionType);
  EXPECT_EQ(company->downloadAddress().url, "http://h/v2/company");
  EXPECT_EQ(company->baseUrl, "http://h");
  EXPECT_EQ(company->collectionType, "company");
}

// Both bodies must decode to the same values, so "offSet" and "ORDERING" match their fields.
// DecodeKAResponse returns a falsy error on success.
TEST(ApiClient, DecodesTheEnvelopeWhateverTheCaseOfItsKeys) {
  for (const char* body :
       {R"({"error":false,"message":"m","code":"c","items":[{"a":1}],)"
        R"("meta":{"count":120,"limit":50,"offset":50,"ordering":"x"},"errors":{"K1":"bad"}})",
        R"({"ERROR":false,"MESSAGE":"m","Code":"c","ITEMS":[{"a":1}],)"
        R"("Meta":{"COUNT":120,"Limit":50,"offSet":50,"ORDERING":"x"},"ERRORS":{"K1":"bad"}})"}) {
    KAResponse r;
    ASSERT_FALSE(DecodeKAResponse(body, r)) << body;
    EXPECT_EQ(r.Message, "m");
    EXPECT_EQ(r.Code, "c");
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_EQ(r.Meta.Count, 120);
    EXPECT_EQ(r.Meta.Offset, 50);
    EXPECT_EQ(r.Meta.Ordering, "x");
    EXPECT_EQ(r.Errors.at("K1"), "bad");
  }
  // Each body is refused: a non-object item, a fractional count, a non-string error message, or a
  // non-boolean "error".
  for (const char* bad : {R"({"items":[1]})", R"({"meta":{"count":1.5}})", R"({"errors":{"k":1}})",
                          R"({"error":"yes"})"}) {
    KAResponse r;
    EXPECT_TRUE(DecodeKAResponse(bad, r)) << bad;
  }
}

// A decoder that fills one map keeps every rejected key of an answer that names the map twice,
// in any letter case; for a key in both the later message stands.
TEST(ApiClient, ErrorsNamedTwiceAreMerged) {
  // Each row gives the body and the merged map the decode must produce.
  struct Case {
    const char* body;
    std::map<std::string, std::string> errors;
  } cases[] = {
      {R"({"errors":{"A":"bad","B":"old"},"errors":{"B":"new","C":"worse"}})",
       {{"A", "bad"}, {"B", "new"}, {"C", "worse"}}},
      {R"({"Errors":{"A":"x"},"message":"m","ERRORS":{"A":"y","D":"z"}})",
       {{"A", "y"}, {"D", "z"}}},
      {R"({"errors":{"A":"x"},"errors":null})", {{"A", "x"}}},
      {R"({"errors":{"A":"x","A":"y"}})", {{"A", "y"}}},
  };
  for (const Case& c : cases) {
    KAResponse r;
    ASSERT_FALSE(DecodeKAResponse(c.body, r)) << c.body;
    EXPECT_EQ(r.Errors, c.errors) << c.body;
  }
  KAResponse r;
  // One badly typed value in the second map fails the whole decode.
  EXPECT_TRUE(DecodeKAResponse(R"({"errors":{"A":"x"},"errors":{"B":1}})", r));
}

// One row per outcome of handleApiResponse.
TEST(ApiClient, HandleApiResponseDecisionTable) {
  // None means no error, Api means an error that carries api() details, and Plain means an error
  // with text only. A status of 0 means nothing came back. A null envelopeMessage stands for
  // UnreachableMessage. reportPrinted means stderr holds an "API Error:" report.
  enum class Kind { None, Api, Plain };
  struct Case {
    const char* name;
    int status;  // 0: nothing came back
    bool transportError;
    const char* body;
    Kind errorKind;
    const char* errorText;
    bool fatal;
    int errorStatus;
    bool envelopeError;
    const char* envelopeMessage;
    bool reportPrinted;
  } cases[] = {
      {"transport", 0, true, "", Kind::Api, "Bad Request", false, 400, true, nullptr, false},
      {"body cut short", 200, true, "", Kind::Api, "Bad Request", false, 400, true, "ReadBodyError",
       false},
      {"404 cut short", 404, true, "", Kind::Api, "Bad Request", false, 400, true, "ReadBodyError",
       false},
      // A transient status needs no body to be judged: it stays worth another attempt.
      {"429 cut short", 429, true, "", Kind::Api, "Too Many Requests", false, 429, false, "", true},
      {"502 cut short", 502, true, "", Kind::Api, "Bad Gateway", false, 502, false, "", true},
      {"400", 400, false, "{}", Kind::Api, "Bad Request", true, 400, false, "", true},
      {"401", 401, false, "{}", Kind::Api, kUnauthorizedMessage, true, 401, false, "", true},
      {"403", 403, false, "{}", Kind::Api, "Forbidden", true, 403, false, "", true},
      {"408", 408, false, "{}", Kind::Api, "Request Timeout", false, 408, false, "", true},
      {"429", 429, false, "", Kind::Api, "Too Many Requests", false, 429, false, "", true},
      {"502", 502, false, "x", Kind::Api, "Bad Gateway", false, 502, false, "", true},
      {"504", 504, false, "{}", Kind::Api, "Gateway Timeout", false, 504, false, "", true},
      {"200 empty body", 200, false, "", Kind::Api, "Bad Request", false, 400, true,
       "UnmarshalError", false},
      {"404 not json", 404, false, "nope", Kind::Api, "Bad Request", false, 400, true,
       "UnmarshalError", true},
      {"200 error envelope", 200, false, R"({"error":true,"message":"quota"})", Kind::Plain,
       "quota", false, 0, true, "quota", false},
      {"200 error, empty message", 200, false, R"({"error":true})", Kind::Plain, "", false, 0, true,
       "", false},
      {"404 good envelope", 404, false, R"({"error":false})", Kind::None, "", false, 0, false, "",
       true},
      {"503 good envelope", 503, false, R"({"items":[]})", Kind::None, "", false, 0, false, "",
       true},
      {"200 good envelope", 200, false, R"({"meta":{"count":3}})", Kind::None, "", false, 0, false,
       "", false},
  };
  KAConf conf = confWithBase("http://h");
  conf.Token = "tok_SECRET";
  for (const Case& c : cases) {
    base::CapturedConsole console;
    // A fresh console and client for each row keep one row's report out of the next.
    KavroApiClient client = NewKavroApiClient(conf, console, "", "");
    base::http::Response response;
    response.status = c.status;
    response.body = c.body;
    response.headers["Content-Type"] = {"application/json"};
    base::Error transport =
        c.transportError ? base::Error::Msg("Post \"x\": refused") : base::Error();
    KAResponse envelope;
    base::Error err = client.handleApiResponse(&response, transport, envelope);
    const std::string& report = console.err();

    EXPECT_EQ(err.ok(), c.errorKind == Kind::None) << c.name;
    EXPECT_EQ(err.text(), c.errorText) << c.name;
    EXPECT_EQ(err.api().has_value(), c.errorKind == Kind::Api) << c.name;
    // Fatal and status are only checked when the error carries api() details.
    if (err.api()) {
      EXPECT_EQ(err.api()->fatal, c.fatal) << c.name;
      EXPECT_EQ(err.api()->statusCode, c.errorStatus) << c.name;
    }
    EXPECT_EQ(envelope.Error, c.envelopeError) << c.name;
    std::string wantMessage = c.envelopeMessage ? c.envelopeMessage : UnreachableMessage();
    EXPECT_EQ(envelope.Message, wantMessage) << c.name;
    EXPECT_EQ(report.find("API Error:") != std::string::npos, c.reportPrinted) << c.name;
  }
}

// A service that says how long to wait is given at least that wait, up to a bound; a 503 that
// says so is worth another attempt whatever its body, and one that does not is judged as before.
TEST(ApiClient, RetryAfterLengthensTheWaitAndMakesA503Transient) {
  using std::chrono::seconds;
  // Retry-After is honoured on 429 and 503 only, and "3600" is bounded to 60 seconds. A value that
  // is not a number is ignored.
  struct Case {
    int status;
    const char* retryAfter;  // nullptr: no such field
    std::optional<base::Duration> asked;
  } cases[] = {
      {429, "7", seconds(7)},       {503, "7", seconds(7)},   {503, "3600", seconds(60)},
      {503, nullptr, std::nullopt}, {500, "7", std::nullopt}, {429, "soon", std::nullopt},
  };
  KAConf conf = confWithBase("http://h");
  base::CapturedConsole console;
  KavroApiClient client = NewKavroApiClient(conf, console, "", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.retryAfter ? c.retryAfter : "-"));
    base::http::Response response;
    response.status = c.status;
    response.body = R"({"items":[]})";
    if (c.retryAfter) response.headers["Retry-After"] = {c.retryAfter};
    EXPECT_EQ(AskedWait(response), c.asked);
    const base::Duration backoff = seconds(2);
    // RetryWait takes the longer of the backoff and the asked wait: with a backoff of 2s, "7"
    // gives 7s, and no usable field gives 2s.
    EXPECT_EQ(RetryWait(backoff, AskedWait(response)),
              std::max(backoff, c.asked.value_or(backoff)));
    // Only the 503 rows are judged. With Retry-After the answer is a non-fatal "Service
    // Unavailable", and without it the good envelope means no error.
    if (c.status != 503) continue;
    KAResponse envelope;
    base::Error err = client.handleApiResponse(&response, {}, envelope);
    EXPECT_EQ(err.ok(), !c.asked);
    if (c.asked) {
      ASSERT_TRUE(err.api());
      EXPECT_FALSE(err.api()->fatal);
      EXPECT_EQ(err.text(), "Service Unavailable");
    }
  }
}

TEST(ApiClient, UnreachableMessageNamesTheStatusPage) {
  EXPECT_EQ(UnreachableMessage(),
            std::string("Can't reach the server. Check your network and/or your firewall.  You "
                        "can check the status of our servers here (") +
                kStatusPageUrl + ")");
}

// The report starts with "Stack: " and ends with the status, then the headers in "map[...]" form
// with multi-valued headers joined by a space. The body line appears only when a body pointer is
// given.
TEST(ApiClient, PrintApiErrorReport) {
  base::http::Response response;
  response.status = 503;
  response.headers = {{"Content-Type", {"application/json"}}, {"X-Multi", {"a", "b"}}};
  std::string body = "{\"error\":true}";
  base::CapturedConsole withBodyConsole, withoutBodyConsole;
  printApiError(withBodyConsole, response, &body, "tok_SECRET");
  printApiError(withoutBodyConsole, response, nullptr, "tok_SECRET");
  const std::string& withBody = withBodyConsole.err();
  const std::string& withoutBody = withoutBodyConsole.err();

  std::string expectedTail =
      "API Error:\n\t Status code: 503\n\t Header: map[Content-Type:[application/json] "
      "X-Multi:[a b]]\n";
  EXPECT_TRUE(withBody.ends_with(expectedTail + "\t Body: {\"error\":true}\n")) << withBody;
  EXPECT_TRUE(withoutBody.ends_with(expectedTail)) << withoutBody;
  EXPECT_TRUE(withBody.starts_with("Stack: ")) << withBody;
}

// The service echoes the request target in a header and sends back the token raw, query-escaped,
// with lowercase hex and path-escaped. Every form must appear in the report only as "tok_S3****".
TEST(ApiClient, PrintApiErrorMasksTheTokenTheServiceEchoes) {
  const std::string token = "tok_S3CRET+/&=x";
  FakeService service;
  const std::string lowerHex = "tok_S3CRET%2b%2f%26%3dx";
  CannedAnswer answer{403,
                      "no access for " + token + " (" + base::QueryEscape(token) + ", " + lowerHex +
                          ", " + base::PathEscape(token) + ")",
                      "text/plain",
                      {{"X-Token", token}}};
  answer.echoHeaders = true;
  service.Answer(answer);
  KAConf conf = confWithBase(service.url());
  conf.Token = token;
  base::CapturedConsole console;
  KavroApiClient client = NewKavroApiClient(conf, console, "", "");
  KAResponse envelope;
  base::Error err = client.performRequest(client.address("/v2/people"), {}, envelope);
  const std::string& report = console.err();

  EXPECT_EQ(err.text(), "Forbidden");
  ASSERT_NE(report.find("X-Echo-Target:[/v2/people?token=tok_S3****]"), std::string::npos)
      << report;
  EXPECT_NE(report.find("X-Token:[tok_S3****]"), std::string::npos) << report;
  EXPECT_NE(report.find("Body: no access for tok_S3**** (tok_S3****, tok_S3****, tok_S3****)"),
            std::string::npos)
      << report;
  // Neither any whole form nor the hidden tail "S3CRET" may remain anywhere in the report.
  for (const std::string& form :
       {token, base::QueryEscape(token), base::PathEscape(token), std::string("S3CRET")}) {
    EXPECT_EQ(report.find(form), std::string::npos) << form << " in " << report;
  }
}

TEST(ApiClient, MaskTokenHidesTheTokenWithoutManglingOtherWords) {
  struct Case {
    const char* token;
    const char* text;
    const char* masked;
  } cases[] = {
      // A short token is masked only as a whole word or value.
      {"T", "Content-Type: text/plain", "Content-Type: text/plain"},
      {"T", "token=T&type=T", "token=T****&type=T****"},
      {"T", "T", "T****"},
      {"T", "bad token T.", "bad token T****."},
      {"T", "T_x xT T-1 \xC3\x89T", "T_x xT T-1 \xC3\x89T"},
      {"abc%", "key abc%25 refused", "key abc%**** refused"},
      {"a/b", "a%2Fb, a%2fb, a/b", "a/b****, a/b****, a/b****"},
      // A token of 8 bytes or more is masked wherever it stands, in each form it was sent.
      {"tok_SECRET_1", "xtok_SECRET_1y", "xtok_SE****y"},
      {"tok/SECRET+1", "tok%2FSECRET%2B1 tok%2fSECRET%2b1 tok%2FSECRET+1",
       "tok/SE**** tok/SE**** tok/SE****"},
      {"tok_SECRET_1", "nothing here", "nothing here"},
      {"", "anything", "anything"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskToken(c.text, c.token), c.masked) << c.token << " in " << c.text;
  }
}

// What an upload answer says is printed (the failed chunk's error), and its per-key errors are
// printed and written to the report: the token is masked before any of them leaves the client.
TEST(ApiClient, TokenEchoedInAnAnswerIsMaskedInEveryText) {
  const std::string token = "tok_ECHOED_77";
  FakeService service;
  // The token is echoed in the message, the code and a per-key error.
  service.Answer({200,
                  R"({"error":true,"message":"token tok_ECHOED_77 is over quota",)"
                  R"("code":"tok_ECHOED_77","errors":{"K1":"sent with tok_ECHOED_77"}})",
                  "application/json",
                  {}});
  KAConf conf = confWithBase(service.url());
  conf.Token = token;
  base::CapturedConsole console;
  KavroApiClient client = NewKavroApiClient(conf, console, "", "");
  KAResponse envelope;
  base::Error err = client.performRequest(client.address("/v2/customdata/c/bulk"), {}, envelope);
  // The returned error and every envelope field hold the masked form.
  EXPECT_EQ(err.text(), "token tok_EC**** is over quota");
  EXPECT_EQ(envelope.Message, "token tok_EC**** is over quota");
  EXPECT_EQ(envelope.Code, "tok_EC****");
  EXPECT_EQ(envelope.Errors, (std::map<std::string, std::string>{{"K1", "sent with tok_EC****"}}));
}

TEST(ApiClient, PerformRequestPostsTheFormAndJudgesTheAnswer) {
  FakeService service;
  // The fake answers with one item and a count of 1.
  service.Answer({200, R"({"items":[{"id":"A"}],"meta":{"count":1}})", "application/json", {}});
  KAConf conf = confWithBase(service.url());
  conf.Token = "t&k";
  base::CapturedConsole console;
  KavroApiClient client = NewKavroApiClient(conf, console, "/v2/company", "company");
  KAResponse envelope;
  base::Error err =
      client.performRequest(client.downloadAddress(),
                            {{"taxIds", {"A,B"}}, {"offset", {"0"}}, {"limit", {"50"}}}, envelope);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(envelope.Meta.Count, 1);
  auto request = service.last();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v2/company");
  // The form fields and the token are sent together in key order, each value escaped, so "A,B"
  // becomes "A%2CB" and "t&k" becomes "t%26k".
  EXPECT_EQ(request.body, "limit=50&offset=0&taxIds=A%2CB&token=t%26k");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(ApiClient, NewKAResponseWithErrorKeepsTheError) {
  KAResponse envelope;
  // The returned error keeps the given text, and the envelope is marked as an error with that same
  // text as its message.
  base::Error err = NewKAResponseWithError(base::Error::Msg("no file"), envelope);
  EXPECT_EQ(err.text(), "no file");
  EXPECT_TRUE(envelope.Error);
  EXPECT_EQ(envelope.Message, "no file");
}

}  // namespace
}  // namespace kavro::common
