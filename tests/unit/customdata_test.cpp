/*
 * Tests the collection calls of the custom-data API against a fake HTTP service that records each
 * request and plays back canned answers. `allCalls` wraps all eight calls behind one signature, so
 * each test can loop over them and pair them by index with its own expectation tables. Those
 * tables cover the exact method, path, query and form body; the mapping of statuses to errors;
 * decoding; and connection reuse. The tests also check how the calls behave on stalled bodies and
 * dropped connections, and that the token is masked in transport errors.
 */
#include "common/request/customdata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/console.hpp"
#include "support/fake_service.hpp"

namespace kavro::common {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::FakeService;

// One answer shared by most tests: a collection with two versions, where only version "7" is
// active and both version numbers are JSON strings.
constexpr const char* kVersionsBody =
    R"({"item":{"id":"alpha","label":"Alpha","type":"company","versions":[)"
    R"({"version":"8","status":"new","active":false},)"
    R"({"version":"7","status":"enabled","active":true}]}})";

// A client of the company type.
KavroApiClient clientFor(base::Console& console, const std::string& baseUrl,
                         const std::string& token = "") {
  // The 10 second default timeout bounds every call, so a body that stalls would block a call for
  // up to that long.
  KAConf conf;
  conf.BaseUrl = baseUrl;
  conf.Token = token;
  conf.HttpDefaultTimeout = 10 * base::kSecond;
  // The type given last is what every request carries as `type=company`.
  return NewKavroApiClient(conf, console, "", "company");
}

// Every call of the collection API, run with the same arguments.
struct Call {
  // Printed beside each failed expectation so a failure names its call.
  const char* name;
  // Takes the client only, so one table of calls runs against any client a test builds.
  std::function<base::Error(const KavroApiClient&)> run;
};

// The lambdas capture the identifiers by value, so the table outlives its arguments; output
// structs are locals thrown away, and only the returned error is seen by the caller.
std::vector<Call> allCalls(const std::string& collection, const std::string& version) {
  return {
      {"CheckCustomDataExists",
       [=](const KavroApiClient& c) { return CheckCustomDataExists(c, collection); }},
      {"GetCustomDataVersion",
       [=](const KavroApiClient& c) {
         // A fresh output each run, so one call's decoding never sees another's leftovers.
         KACustomDataResponse out;
         return GetCustomDataVersion(c, collection, out);
       }},
      {"GetStatusForCollection",
       [=](const KavroApiClient& c) {
         ProgressResponse out;
         return GetStatusForCollection(c, collection, out);
       }},
      {"GetVersionsForCollection",
       [=](const KavroApiClient& c) {
         ListVersionsSchemaResponse out;
         return GetVersionsForCollection(c, collection, out);
       }},
      {"GetVersionCount",
       [=](const KavroApiClient& c) {
         VersionCountSchemaResponse out;
         return GetVersionCount(c, collection, version, out);
       }},
      {"IncreaseCustomDataVersion",
       [=](const KavroApiClient& c) {
         KACustomDataResponse out;
         return IncreaseCustomDataVersion(c, collection, out);
       }},
      {"ChangeActiveVersion",
       [=](const KavroApiClient& c) { return ChangeActiveVersion(c, collection, version); }},
      {"ChangeVersionStatus",
       [=](const KavroApiClient& c) {
         // The status is fixed, so the test tables expect `versionStatus=deleted` in the body.
         return ChangeVersionStatus(c, collection, version, "deleted");
       }},
  };
}

// Reads and changes split their parameters differently: the GET calls put token and type in the
// query, while the POST and PUT changes keep only the token in the query and send the rest as a
// form body.
TEST(CustomData, SendsTheExactRequestOfEachCall) {
  // Indexed in step with `allCalls`, so the order of the two lists must match.
  struct Want {
    const char* method;
    const char* path;
    const char* query;
    const char* body;
  } wants[] = {
      {"GET", "/v2/customdata/alpha", "token=tok%26%2B+x&type=company", ""},
      {"GET", "/v2/customdata/alpha/versions", "token=tok%26%2B+x&type=company", ""},
      {"GET", "/v2/customdata/alpha/progress", "token=tok%26%2B+x&type=company", ""},
      {"GET", "/v2/customdata/alpha/versions", "token=tok%26%2B+x&type=company", ""},
      {"GET", "/v2/customdata/alpha/count", "token=tok%26%2B+x&type=company&version=7", ""},
      {"POST", "/v2/customdata/alpha/versions/increase", "token=tok%26%2B+x", "type=company"},
      {"PUT", "/v2/customdata/alpha", "token=tok%26%2B+x", "type=company&version=7"},
      {"PUT", "/v2/customdata/alpha/versions/7", "token=tok%26%2B+x",
       "type=company&versionStatus=deleted"},
  };
  // Every call gets the same 200 answer, which decodes for the reads and satisfies the changes.
  FakeService service;
  service.Answer({200, kVersionsBody, "application/json", {}});
  // One trailing "/" of the base URL is dropped: a single "/" stands before "v2".
  base::CapturedConsole console;
  // The token "tok&+ x" is form-encoded in the query: "&" becomes %26, "+" becomes %2B and the
  // space becomes "+", giving `tok%26%2B+x`, so the token cannot split into extra parameters.
  KavroApiClient client = clientFor(console, service.url() + "/", "tok&+ x");
  std::vector<Call> calls = allCalls("alpha", "7");
  for (size_t i = 0; i < calls.size(); ++i) {
    base::Error err = calls[i].run(client);
    EXPECT_FALSE(err) << calls[i].name << ": " << err.text();
    // Only the latest request is inspected, which works because each call sends exactly one
    // request.
    auto request = service.last();
    EXPECT_EQ(request.method, wants[i].method) << calls[i].name;
    EXPECT_EQ(request.path, wants[i].path) << calls[i].name;
    EXPECT_EQ(request.query, wants[i].query) << calls[i].name;
    EXPECT_EQ(request.body, wants[i].body) << calls[i].name;
    // Only the changes carry a body, so only they are checked for the form content type.
    if (request.method != "GET") {
      EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

// A collection or version containing "/", "?", "#" or "%" is percent-encoded into a single path
// segment.
TEST(CustomData, IdentifiersCannotAddPathLevelsOrChangeTheQuery) {
  FakeService service;
  base::CapturedConsole console;
  KavroApiClient client = clientFor(console, service.url());
  // ChangeVersionStatus is used because it puts two identifiers in the path and moves everything
  // but the token into the body.
  ASSERT_FALSE(ChangeVersionStatus(client, "a/b?c#d%e f", "../7?x=1", "enabled"));
  auto request = service.last();
  // The space becomes %20 in the path, not "+" as in a query, and "=" is left as it is, which is
  // harmless inside a path segment.
  EXPECT_EQ(request.path, "/v2/customdata/a%2Fb%3Fc%23d%25e%20f/versions/..%2F7%3Fx=1");
  // An empty token is still sent, ahead of everything else.
  EXPECT_EQ(request.query, "token=");
}

// Any status other than 200, including 201 and 204, is a fatal API error. Its text is the server's
// known message for 401 and 404, the standard reason phrase for the others, and empty for an
// unknown code such as 599.
TEST(CustomData, EveryStatusButTwoHundredFails) {
  struct Case {
    int status;
    const char* message;
  } cases[] = {
      {201, "Created"},
      {204, "No Content"},
      {401, "The token you're using is not authorized to use this command"},
      {403, "Forbidden"},
      {404, "The specified portfolio does not exist"},
      {500, "Internal Server Error"},
      {599, ""},
  };
  FakeService service;
  base::CapturedConsole console;
  KavroApiClient client = clientFor(console, service.url());
  for (const Case& c : cases) {
    // The body is valid JSON, so a failure can come only from the status.
    service.Answer({c.status, kVersionsBody, "application/json", {}});
    for (const Call& call : allCalls("alpha", "7")) {
      // Remembers how much error output exists so that only this call's report is examined.
      const size_t reported = console.err().size();
      base::Error err = call.run(client);
      const std::string report = console.err().substr(reported);
      ASSERT_TRUE(err) << call.name << " " << c.status;
      EXPECT_EQ(err.text(), c.message) << call.name << " " << c.status;
      ASSERT_TRUE(err.api()) << call.name;
      EXPECT_TRUE(err.api()->fatal) << call.name;
      EXPECT_EQ(err.api()->statusCode, c.status) << call.name;
      // Each failure also writes its status code to the console's error stream.
      EXPECT_NE(report.find("\t Status code: " + std::to_string(c.status) + "\n"),
                std::string::npos)
          << call.name;
      // The body of a failed answer is not read, so the report has no body line.
      EXPECT_EQ(report.find("Body:"), std::string::npos) << call.name;
    }
  }
}

// A change answered 200 and any failed answer are judged by the status: a body that never
// comes must not hold the call until the time-out.
TEST(CustomData, StatusOnlyAnswersDoNotWaitForTheirBody) {
  // Each case names one call and the error text it should give; an empty text means success.
  struct Case {
    int status;
    const char* call;
    const char* error;
  } cases[] = {
      {200, "CheckCustomDataExists", ""},
      {200, "ChangeActiveVersion", ""},
      {200, "ChangeVersionStatus", ""},
      {404, "GetVersionsForCollection", "The specified portfolio does not exist"},
      {500, "IncreaseCustomDataVersion", "Internal Server Error"},
  };
  // A new service per case, so a stalled connection from one case cannot block the next.
  for (const Case& c : cases) {
    FakeService service;
    CannedAnswer stalled{c.status, kVersionsBody, "application/json", {}};
    // The status and headers arrive, but the body never completes; a call that waited for it would
    // hit the 10 second timeout.
    stalled.fault = kavro::testing::Fault::StallBody;
    service.Answer(stalled);
    base::CapturedConsole console;
    KavroApiClient client = clientFor(console, service.url());
    for (const Call& call : allCalls("alpha", "7")) {
      // Runs only the call the case names; the others are skipped.
      if (std::string_view(call.name) != c.call) continue;
      base::Error err = call.run(client);
      EXPECT_EQ(err.text(), c.error) << c.call;
      // A 200 gives no API error, and any other status carries one.
      EXPECT_EQ(err.api().has_value(), c.status != 200) << c.call;
    }
  }
}

// The three changes go over kept connections too. One whose body went out on a connection
// that then dropped is not sent again; one whose connection the service closed while it sat
// idle goes through once, on a new connection.
TEST(CustomData, ChangesReachTheServiceAtMostOnceOverKeptConnections) {
  // The three calls that change state on the service.
  const char* changes[] = {"IncreaseCustomDataVersion", "ChangeActiveVersion",
                           "ChangeVersionStatus"};
  for (kavro::testing::Fault fault :
       {kavro::testing::Fault::Drop, kavro::testing::Fault::CloseAfter}) {
    for (const Call& call : allCalls("alpha", "7")) {
      if (std::find_if(std::begin(changes), std::end(changes), [&](const char* name) {
            return std::string_view(name) == call.name;
          }) == std::end(changes)) {
        continue;
      }
      SCOPED_TRACE(call.name);
      // Connections stay open between requests, so the second request can reuse the first one's
      // connection.
      FakeService service(FakeService::Connections::KeptAlive);
      service.Answer({200, kVersionsBody, "application/json", {}});
      base::CapturedConsole console;
      KavroApiClient client = clientFor(console, service.url(), "tok");
      CannedAnswer first{200, "{}", "application/json", {}};
      // With CloseAfter, the service closes the connection after this answer while the client
      // still holds it as idle.
      if (fault == kavro::testing::Fault::CloseAfter) first.fault = fault;
      service.AnswerNext(first);
      // Sets up one kept connection with a read before the change is sent.
      ASSERT_FALSE(CheckCustomDataExists(client, "alpha"));
      if (fault == kavro::testing::Fault::Drop) {
        CannedAnswer dropped;
        dropped.fault = fault;
        service.AnswerNext(dropped);
      } else {
        // Waits until the close has happened, so the change really finds a dead idle connection
        // rather than racing it.
        service.WaitForClosedConnections(1);
      }
      base::Error err = call.run(client);
      // Exactly two requests, the check and one change: a dropped change is not resent, and a
      // stale connection does not count as a send.
      EXPECT_EQ(service.requests().size(), 2u);
      if (fault == kavro::testing::Fault::Drop) {
        ASSERT_TRUE(err);
        // The error ends with a fixed marker that tells the user the change was not repeated.
        EXPECT_TRUE(err.text().ends_with(std::string(base::http::kNotSentAgain))) << err.text();
        EXPECT_EQ(err.text().find("tok&"), std::string::npos) << err.text();
        // One connection means no retry opened another.
        EXPECT_EQ(service.connections(), 1u);
      } else {
        EXPECT_FALSE(err) << err.text();
        // The change was sent again on a second, new connection and succeeded.
        EXPECT_EQ(service.connections(), 2u);
      }
    }
  }
}

// The existence check and the two changes are judged by their status, and still read the
// short body that comes with it, so one connection carries the whole set-up of an upload.
TEST(CustomData, StatusOnlyCallsKeepTheirConnection) {
  // One kept-alive service for 16 calls: each call once with a 200 answer, then each once with a
  // 404 answer.
  FakeService service(FakeService::Connections::KeptAlive);
  service.Answer({200, kVersionsBody, "application/json", {}});
  base::CapturedConsole console;
  KavroApiClient client = clientFor(console, service.url(), "tok");
  for (const Call& call : allCalls("alpha", "7")) {
    EXPECT_FALSE(call.run(client)) << call.name;
  }
  // A short error body that a status-only call must still drain, or the connection could not be
  // reused.
  service.Answer({404, R"({"message":"not found"})", "application/json", {}});
  for (const Call& call : allCalls("alpha", "7")) {
    EXPECT_TRUE(call.run(client)) << call.name;
  }
  EXPECT_EQ(service.requests().size(), 2 * allCalls("alpha", "7").size());
  // All 16 requests share one connection, so no call, successful or failed, left its connection
  // unusable.
  EXPECT_EQ(service.connections(), 1u);
}

// Nothing listens on the port, so every call fails before any HTTP status exists.
TEST(CustomData, TransportErrorsShowTheTokenOnlyInPeekableForm) {
  int port = kavro::testing::ClosedPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  base::CapturedConsole console;
  // The token is kept to its first six characters followed by "****", so "tok_SECRET_123" shows as
  // "tok_SE****".
  KavroApiClient client = clientFor(console, base, "tok_SECRET_123");
  std::vector<Call> calls = allCalls("alpha", "7");
  // The method is written "Get", "Post" or "Put", and the URL shown is the request URL with the
  // token masked.
  const char* prefixes[] = {
      "Get \"/v2/customdata/alpha?token=tok_SE****&type=company\": ",
      "Get \"/v2/customdata/alpha/versions?token=tok_SE****&type=company\": ",
      "Get \"/v2/customdata/alpha/progress?token=tok_SE****&type=company\": ",
      "Get \"/v2/customdata/alpha/versions?token=tok_SE****&type=company\": ",
      "Get \"/v2/customdata/alpha/count?token=tok_SE****&type=company&version=7\": ",
      "Post \"/v2/customdata/alpha/versions/increase?token=tok_SE****\": ",
      "Put \"/v2/customdata/alpha?token=tok_SE****\": ",
      "Put \"/v2/customdata/alpha/versions/7?token=tok_SE****\": ",
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    base::Error err = calls[i].run(client);
    ASSERT_TRUE(err) << calls[i].name;
    std::string prefix = prefixes[i];
    // Puts the base URL just after the opening quote, in front of the path.
    prefix.insert(prefix.find('"') + 1, base);
    EXPECT_TRUE(err.text().starts_with(prefix)) << err.text();
    EXPECT_EQ(err.text().find("SECRET"), std::string::npos) << err.text();
    // A transport failure carries no API status, unlike the failed answers in the earlier tests.
    EXPECT_FALSE(err.api()) << calls[i].name;
  }
}

// Keys in any mix of upper and lower case still reach their fields.
TEST(CustomData, DecodesVersionsWhateverTheCaseOfTheKeys) {
  FakeService service;
  service.Answer({200,
                  R"({"ITEM":{"ID":"alpha","Label":"Alpha","TYPE":"company","Versions":[)"
                  R"({"VERSION":"8","Status":"new","ACTIVE":true}]}})",
                  "application/json",
                  {}});
  base::CapturedConsole console;
  KavroApiClient client = clientFor(console, service.url());
  KACustomDataResponse upload;
  // The same answer decodes into both response types, the upload view and the version listing.
  ASSERT_FALSE(GetCustomDataVersion(client, "alpha", upload));
  ListVersionsSchemaResponse listing;
  ASSERT_FALSE(GetVersionsForCollection(client, "alpha", listing));
  EXPECT_EQ(upload.Item.Label, "Alpha");
  EXPECT_EQ(listing.Item.Id, "alpha");
  ASSERT_EQ(upload.Item.Versions.size(), 1u);
  ASSERT_EQ(listing.Item.Versions.size(), 1u);
  EXPECT_TRUE(upload.Item.Versions[0].Active);
  EXPECT_EQ(listing.Item.Versions[0].Version, "8");
  EXPECT_EQ(listing.Item.Versions[0].Status, "new");
}

// A type mismatch inside the version list fails both calls but leaves them in different states:
// the listing is cleared, while the upload response keeps what was decoded before the bad field.
TEST(CustomData, DecodingFailuresPerCall) {
  FakeService service;
  base::CapturedConsole console;
  KavroApiClient client = clientFor(console, service.url());

  // "version" is a number here, not a string.
  service.Answer({200, R"({"item":{"id":"alpha","versions":[{"version":7}]}})", "", {}});
  ListVersionsSchemaResponse listing;
  base::Error err = GetVersionsForCollection(client, "alpha", listing);
  EXPECT_TRUE(err);
  EXPECT_EQ(listing.Item.Id, "");  // emptied on failure
  KACustomDataResponse upload;
  EXPECT_TRUE(GetCustomDataVersion(client, "alpha", upload));
  EXPECT_EQ(upload.Item.Id, "alpha");  // partly filled

  // A count that is not a whole number fails decoding.
  service.Answer({200, R"({"item":{"id":"alpha","version":"7","count":12.5}})", "", {}});
  VersionCountSchemaResponse count;
  err = GetVersionCount(client, "alpha", "7", count);
  // This failure is reported as a non-fatal API error with status 400 and text "Bad Request", even
  // though the service answered 200.
  EXPECT_EQ(err.text(), "Bad Request");
  ASSERT_TRUE(err.api());
  EXPECT_FALSE(err.api()->fatal);
  EXPECT_EQ(err.api()->statusCode, 400);
}

// Status items are filed under the collection that was asked for, whatever collection name the
// answer gives.
TEST(CustomData, StatusIsKeyedByTheRequestedCollection) {
  FakeService service;
  base::CapturedConsole console;
  KavroApiClient client = clientFor(console, service.url());
  service.Answer({200,
                  R"({"items":[{"collection":"other","status":"SYNC","started":null,)"
                  R"("ended":"2024-03-07T09:05:02+01:00","totalItems":3}]})",
                  "",
                  {}});
  ProgressResponse progress;
  ASSERT_FALSE(GetStatusForCollection(client, "alpha", progress));
  ASSERT_EQ(progress.Items.size(), 1u);
  const auto& items = progress.Items.at("alpha");
  ASSERT_EQ(items.size(), 1u);
  // A null time decodes to an empty optional rather than to an error.
  EXPECT_FALSE(items[0].Started.has_value());
  ASSERT_TRUE(items[0].Ended.has_value());
  // The hour is kept as written in the answer's own offset, 9 rather than the UTC hour.
  EXPECT_EQ(items[0].Ended->hour, 9);

  service.Answer({200, R"({"items":[]})", "", {}});
  // The same output is reused: the earlier entry is replaced, and an empty list still yields one
  // key with no items.
  ASSERT_FALSE(GetStatusForCollection(client, "alpha", progress));
  ASSERT_EQ(progress.Items.size(), 1u);
  EXPECT_TRUE(progress.Items.at("alpha").empty());
}

// Each line is a label padded to 12 characters, then a value right-aligned to 32 columns; fields
// that are not set are skipped.
TEST(CustomData, StatusBlockLayout) {
  ProgressResponseItem item;
  item.Status = "SYNC";
  // 28 spaces plus "SYNC" is 32 columns.
  EXPECT_EQ(item.getInfo(), "\tStatus:     " + std::string(28, ' ') + "SYNC\n");
  item.TotalItems = 1250;
  item.Lag = 7;
  base::json::DateTime started;
  // The fraction of a second is dropped when the time is shown.
  ASSERT_FALSE(base::json::ParseDateTime("2024-03-07T09:05:02.75+01:00", started));
  item.Started = started;
  // The count 1250 gets 28 spaces, the lag 7 gets 31, and the 19-character time gets 13, each
  // adding up to 32.
  EXPECT_EQ(item.getInfo(), "\tStatus:     " + std::string(28, ' ') + "SYNC\n" +
                                "\tTotal:      " + std::string(28, ' ') + "1250\n" +
                                "\tLag:        " + std::string(31, ' ') + "7\n" +
                                "\tStarted at: " + std::string(13, ' ') + "09:05:02 7 Mar 2024\n");
  item.Status = std::string(40, 'S');
  // A 40-character status is too wide for the column: it is printed in full with no padding, so 13
  // label characters plus 40 make the first 53.
  EXPECT_EQ(item.getInfo().substr(0, 53), "\tStatus:     " + std::string(40, 'S'));
}

}  // namespace
}  // namespace kavro::common
