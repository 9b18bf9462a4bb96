// Which failed answers each call tries again, against the in-memory transport: a body that
// breaks off or a service that never answers needs no socket here.
#include "common/request/retry_rule.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/console.hpp"
#include "common/request/bulk.hpp"
#include "common/request/client.hpp"
#include "common/request/customdata.hpp"
#include "common/request/lookup.hpp"
#include "company/company.hpp"
#include "people/people.hpp"
#include "support/fake_transport.hpp"

namespace kavro::common {
namespace {

using kavro::testing::FakeAnswer;
using kavro::testing::FakeTransport;

// Feeds conf.MaxRetries below, so each 3 in the table of request counts is this value; changing it
// changes which expected counts hold.
constexpr std::int64_t kAttempts = 3;

// The client's reports of failed answers go to `console`.
std::shared_ptr<KavroApiClient> clientOver(std::shared_ptr<FakeTransport> transport,
                                           const CollectionType& type, base::Console& console) {
  KAConf conf;
  conf.BaseUrl = "http://h";
  conf.Token = "tok";
  conf.MaxRetries = kAttempts;
  // A zero wait lets every retry go out at once, so a case that tries three times costs no
  // sleeping.
  conf.WaitBeforeRetry = base::Duration::zero();
  conf.NumWorkers = 1;
  conf.MaxLimit = 50;
  return NewCollectionApiClient(conf, console, type, std::move(transport));
}

// One lookup page with its retries; the channels are large enough for any page of the tests.
struct LookupPage {
  base::Error err;
  // Filled by retryRequest through its last argument.
  bool givenUp = false;
  ReportBatch entries;
};

// Runs one lookup for the single tax id "X" with retryRequest, then gathers every entry it
// reported.
LookupPage lookUp(const KavroApiClient& client) {
  base::json::RecordListReader reader;
  auto items = base::MakeChannel<std::string>(10);
  ReportChannel reports = base::MakeChannel<ReportBatch>(10);
  std::int64_t count = 0;
  LookupPage page;
  page.err =
      retryRequest({}, client, reader, {{"taxIds", {"X"}}}, items, reports, count, page.givenUp);
  // Closing first lets the Recv loop stop once the buffered batches are drained, instead of
  // waiting for a sender that has already returned.
  reports->Close();
  ReportBatch batch;
  while (reports->Recv(batch)) page.entries.insert(page.entries.end(), batch.begin(), batch.end());
  return page;
}

// The calls side by side, each against the same failed answer; the number is how many
// requests the call sent under a policy of three attempts.
TEST(RetryRules, EachCallTriesAgainOnlyItsOwnFailures) {
  // Each count is the number of requests the named call sent after receiving this answer.
  struct Case {
    const char* name;
    FakeAnswer answer;
    int bulk, lookup, collection, ping;
  };
  // Reading across a row shows where the calls differ: a 503 with "Retry-After: 0" is sent three
  // times by both the upload and the lookup, but without that header the upload sends it once
  // while the lookup still sends three. A 401 is sent once by every call, and the collection check
  // and the ping send once in every row.
  const Case cases[] = {
      {"429", {429, "", {}, ""}, 3, 3, 1, 1},
      {"503 asking for a wait", {503, "", {{"Retry-After", {"0"}}}, ""}, 3, 3, 1, 1},
      {"503 not asking", {503, "", {}, ""}, 1, 3, 1, 1},
      {"502 cut short", {502, "", {}, "connection reset"}, 3, 3, 1, 1},
      {"no answer", {0, "", {}, "connection refused"}, 1, 3, 1, 1},
      {"200 cut short", {200, "", {}, "connection reset"}, 1, 3, 1, 1},
      {"401", {401, "{}", {}, ""}, 1, 1, 1, 1},
      {"200 error envelope", {200, R"({"error":true,"message":"quota"})", {}, ""}, 1, 3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call gets a fresh transport and client, so the request count it returns holds that
    // call's requests only and never the previous call's.
    auto sent = [&c](const std::function<void(const KavroApiClient&)>& call) {
      auto transport = std::make_shared<FakeTransport>();
      transport->Answer(c.answer);
      base::CapturedConsole console;
      auto client = clientOver(transport, company::kCollectionType, console);
      call(*client);
      return static_cast<int>(transport->requests().size());
    };
    EXPECT_EQ(sent([](const KavroApiClient& client) {
                KAResponse out;
                (void)performUploadRequest(client, "body", "alpha", "text/plain", out);
              }),
              c.bulk);
    EXPECT_EQ(sent([](const KavroApiClient& client) { (void)lookUp(client); }), c.lookup);
    EXPECT_EQ(sent([](const KavroApiClient& client) { (void)CheckCustomDataExists(client, "a"); }),
              c.collection);
    // The ping goes through performByStatus directly with Call::Ping and false as its last
    // argument. Per the table it never repeats a request.
    EXPECT_EQ(sent([](const KavroApiClient& client) {
                base::http::Request request;
                request.url = "http://h/v2/people";
                base::http::Response response;
                (void)client.performByStatus(Call::Ping, request, response, false);
              }),
              c.ping);
  }
}

// The rows show the order of precedence. A 504 or 408 gives TryLater whatever the exchange or the
// judgement was. Otherwise a transport error gives NoAnswer, even at status 401 and even when the
// judgement is a 400. Only then does the judged error decide: a 403 ApiError and a 404 custom-data
// error give Refused, a plain message gives Other. A 503 with neither a transport error nor a
// judgement also gives Other.
TEST(RetryRules, FailureOfTakesTheStatusFirstThenTheExchangeThenTheJudgement) {
  struct Case {
    int status;
    bool transportError;
    base::Error judged;
    Failure failure;
  } cases[] = {
      {504, true, {}, Failure::TryLater},
      {408, false, NewApiError(408, false), Failure::TryLater},
      {0, true, NewApiError(400, false), Failure::NoAnswer},
      {401, true, NewApiError(400, false), Failure::NoAnswer},
      {403, false, NewApiError(403, true), Failure::Refused},
      {404, false, NewCustomDataError(404), Failure::Refused},
      {500, false, base::Error::Msg("quota"), Failure::Other},
      {503, false, {}, Failure::Other},
  };
  for (const Case& c : cases) {
    base::http::Response response;
    response.status = c.status;
    // Only whether a transport error is present is varied; its text is the same in every row.
    const base::Error transport = c.transportError ? base::Error::Msg("reset") : base::Error();
    EXPECT_EQ(FailureOf(response, transport, c.judged), c.failure) << c.status;
  }
}

// The key of each item found is read where its collection type says, not where people keep it.
TEST(LookupKeys, EachItemIsKeyedAsItsCollectionTypeSays) {
  struct Case {
    const CollectionType* type;
    const char* key;
  } cases[] = {{&people::kCollectionType, "P1"}, {&company::kCollectionType, "C1"}};
  for (const Case& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    // The one item carries two candidate keys: "C1" as its id and "P1" under base.taxId. The
    // expected key shows which one each type reads.
    transport->Answer(
        {200, R"({"items":[{"id":"C1","base":{"taxId":"P1"}}],"meta":{"count":1}})", {}, ""});
    base::CapturedConsole console;
    LookupPage page = lookUp(*clientOver(transport, *c.type, console));
    ASSERT_FALSE(page.err) << page.err.text();
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].Key, c.key) << c.type->command;
    ASSERT_EQ(transport->requests().size(), 1u);
    // The single request goes to the base URL plus the type's own lookup endpoint.
    EXPECT_EQ(transport->requests()[0].url, "http://h" + c.type->lookupEndpoint);
  }
}

}  // namespace
}  // namespace kavro::common
