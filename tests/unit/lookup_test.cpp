// Parallel people lookups against the in-process fake: the request fields, paging, retries,
// the report entries, the closing of the channels, and the items' final text.
#include "common/request/lookup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/console.hpp"
#include "base/task_group.hpp"
#include "common/output/reports.hpp"
#include "common/output/retry.hpp"
#include "people/people.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/read_file.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::common {
namespace {

using testing::CannedAnswer;
using testing::FakeService;
using testing::RecordedRequest;

// The decoded value of `key` in a form body.
std::string formValue(const std::string& body, const std::string& key) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::string_view rest = body;
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == key) return decode(pair.substr(eq + 1));
    if (pair.size() == rest.size()) break;
    rest.remove_prefix(pair.size() + 1);
  }
  return "<absent>";
}

CannedAnswer reply(int status, std::string body) {
  CannedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

std::string person(const std::string& taxId) {
  return fmt::format(R"({{"base":{{"taxId":"{}"}}}})", taxId);
}

std::string page(const std::vector<std::string>& items, std::int64_t count) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return fmt::format(R"({{"error":false,"items":[{}],"meta":{{"count":{}}}}})", joined, count);
}

struct LookupRun {
  std::vector<std::string> items;
  ReportBatch entries;
  base::Error err;
  std::int64_t givenUpCodes = 0;
  std::vector<std::string> leftover;  // sorted
  std::uint64_t lookedUp = 0;         // codes of the batches whose lookup ended
  base::Error fatal;                  // kept by the workers when they halt on it
  std::string log;                    // what the run wrote on standard error
};

// Runs the lookup master over `batches` against `url`, collecting everything it sends.
LookupRun runLookup(const std::string& url, const std::vector<std::string>& batches,
                    ReportBatch inputEntries = {}, base::Duration retryWait = base::kMillisecond,
                    std::stop_token interrupted = {}, std::stop_source* halt = nullptr) {
  testing::GlobalOptions global;
  global.token = "tok_LOOKUP_1";
  std::vector<std::string> packages = {"base", "socials"};
  std::int64_t pageSize = 0;
  std::string input, output, report;
  DownloadArgs args{{global.args, &input, &output, &report}, packages, pageSize};
  KAConf conf;
  conf.BaseUrl = url;
  conf.Token = global.token;
  conf.HttpDefaultTimeout = 5 * base::kSecond;
  conf.MaxRetries = 3;
  conf.WaitBeforeRetry = retryWait;
  conf.NumWorkers = 4;
  conf.MaxLimit = 50;

  LookupRun run;
  base::CapturedConsole console;
  LookupTally tally;
  tally.leftover = base::MakeChannel<std::string>(0);
  tally.interrupted = halt != nullptr ? halt->get_token() : interrupted;
  tally.halt = halt;
  base::ProgressBar progress(console, false, 0, base::ProgressBar::Unit::kCodes,
                             base::Duration::zero());
  tally.progress = &progress;
  base::TaskGroup g;
  auto batchChan = base::MakeChannel<std::string>(0);
  auto reportChan = base::MakeChannel<ReportBatch>(100);
  if (!inputEntries.empty()) reportChan->Send(std::move(inputEntries), {});
  g.Go([&](std::stop_token stop) -> base::Error {
    base::CloseOnExit<std::string> close(batchChan);
    for (const std::string& batch : batches) {
      if (!batchChan->Send(batch, stop)) return base::Cancelled();
    }
    return {};
  });
  auto items = RequestMaster(g, NewCollectionApiClient(conf, console, people::kCollectionType),
                             args, batchChan, reportChan, {}, tally);
  g.Go([&, items](std::stop_token) -> base::Error {
    std::string item;
    while (items->Recv(item)) run.items.push_back(item);
    return {};
  });
  g.Go([&, reportChan](std::stop_token) -> base::Error {
    ReportBatch batch;
    while (reportChan->Recv(batch)) {
      run.entries.insert(run.entries.end(), batch.begin(), batch.end());
    }
    return {};
  });
  g.Go([&, leftover = tally.leftover](std::stop_token) -> base::Error {
    std::string batch;
    while (leftover->Recv(batch)) run.leftover.push_back(batch);
    return {};
  });
  run.err = g.Wait();
  run.givenUpCodes = tally.GivenUpCodes();
  run.fatal = tally.FatalError();
  run.lookedUp = progress.Current();
  run.log = console.err();
  std::sort(run.leftover.begin(), run.leftover.end());
  return run;
}

TEST(LookupRequests, SendFiveFieldsAndFollowPagesWhileBelowTheCount) {
  FakeService service;
  service.Respond([](const RecordedRequest& request) {
    const std::string batch = formValue(request.body, "taxIds");
    if (batch == "EMPTY") return reply(200, page({}, 0));
    const int offset = std::stoi(formValue(request.body, "offset"));
    std::vector<std::string> items;
    for (int i = offset; i < std::min(offset + 50, 120); ++i)
      items.push_back(person(fmt::format("T{}", i)));
    return reply(200, page(items, 120));
  });
  LookupRun run = runLookup(service.url(), {"T0,T1", "EMPTY"});
  ASSERT_FALSE(run.err) << run.err.text();

  std::vector<std::string> offsets;
  for (const RecordedRequest& request : service.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v2/people");
    EXPECT_EQ(formValue(request.body, "token"), "tok_LOOKUP_1");
    EXPECT_EQ(formValue(request.body, "packages"), "base,socials");
    EXPECT_EQ(formValue(request.body, "limit"), "50");
    // Field names in ascending order, as the form encoding puts them.
    EXPECT_TRUE(request.body.starts_with("limit=")) << request.body;
    if (formValue(request.body, "taxIds") == "T0,T1") {
      offsets.push_back(formValue(request.body, "offset"));
    }
  }
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "100", "50"}));
  EXPECT_EQ(service.requests().size(), 4u);  // three pages, and one for the empty batch
  EXPECT_EQ(run.items.size(), 120u);
  EXPECT_EQ(run.entries.size(), 120u);
  for (const ReportEntry& entry : run.entries) EXPECT_EQ(entry.Status, "found");
}

// A count that the pages never bear out must not keep a worker asking for ever.
TEST(LookupRequests, APageWithoutItemsEndsTheBatchWhateverItsCount) {
  FakeService service;
  service.Respond([](const RecordedRequest& request) {
    if (formValue(request.body, "offset") == "0") return reply(200, page({person("T0")}, 10'000));
    return reply(200, page({}, 10'000));
  });
  LookupRun run = runLookup(service.url(), {"T0"});
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(run.items.size(), 1u);
}

// One batch's fatal answer ends the run while another batch waits an hour to be retried.
TEST(LookupRetries, CancellationEndsARetryWait) {
  std::atomic<bool> slowAnswered{false};
  FakeService service;
  service.Respond([&](const RecordedRequest& request) {
    if (formValue(request.body, "taxIds") == "SLOW") {
      slowAnswered = true;
      return reply(429, "later");
    }
    for (int i = 0; i < 5000 && !slowAnswered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return reply(401, "no");
  });
  LookupRun run = runLookup(service.url(), {"SLOW", "FATAL"}, {}, 3600 * base::kSecond);
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.text(), "The token you're using is not authorized to use this command");
  EXPECT_TRUE(slowAnswered);
}

TEST(LookupRetries, TransientFailuresAreRetriedFatalOnesStopTheRun) {
  struct Case {
    const char* name;
    std::vector<CannedAnswer> first;  // queued answers, then the default one
    CannedAnswer then;
    size_t requests;
    size_t items;
    bool fatal;
    std::int64_t givenUp;
  };
  const CannedAnswer ok = reply(200, page({person("AAA")}, 1));
  const std::vector<Case> cases = {
      {"502, 502, then 200", {reply(502, "bad"), reply(502, "bad")}, ok, 3, 1, false, 0},
      {"429 on every attempt", {}, reply(429, "slow down"), 3, 0, false, 2},
      {"401 at once", {}, reply(401, "no"), 1, 0, true, 0},
      {"200 with an error envelope",
       {reply(200, R"({"error":true,"message":"busy"})")},
       ok,
       2,
       1,
       false,
       0},
      {"200 with a body that is not JSON", {reply(200, "<html>")}, ok, 2, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    for (const CannedAnswer& answer : c.first) service.AnswerNext(answer);
    service.Answer(c.then);
    LookupRun run = runLookup(service.url(), {"AAA,BBB"});
    EXPECT_EQ(service.requests().size(), c.requests);
    EXPECT_EQ(run.items.size(), c.items);
    EXPECT_EQ(run.givenUpCodes, c.givenUp);
    if (c.fatal) {
      ASSERT_TRUE(run.err);
      ASSERT_TRUE(run.err.api());
      EXPECT_TRUE(run.err.api()->fatal);
      EXPECT_EQ(run.err.text(), "The token you're using is not authorized to use this command");
    } else {
      EXPECT_FALSE(run.err) << run.err.text();
    }
  }
}

// A lookup answered 503 with a wait to take is tried again after that wait, and the line
// names it; the usual line is unchanged.
TEST(LookupRetries, RetryAfterIsWaitedAndNamed) {
  FakeService service;
  CannedAnswer later = reply(503, "later");
  later.headers = {{"Retry-After", "1"}};
  service.AnswerNext(later);
  service.AnswerNext(reply(502, "bad"));
  service.Answer(reply(200, page({person("AAA")}, 1)));
  LookupRun run = runLookup(service.url(), {"AAA"});
  const std::string& log = run.log;
  EXPECT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(run.items.size(), 1u);
  EXPECT_NE(log.find("Got error, retrying: Service Unavailable, sleeping 1s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Got error, retrying: Bad Gateway\n"), std::string::npos) << log;
}

// A service that cannot be reached is named in every retry line, and the run ends after the
// first batches' attempts instead of waiting through each batch's. Once the service has
// answered, a batch that later gets no answer is given up as before.
TEST(LookupRetries, NoAnswerAtAllEndsTheRunWithTheTransportReason) {
  const std::vector<std::string> batches = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
  {
    const std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
    LookupRun run = runLookup(url, batches);
    ASSERT_TRUE(run.err);
    const std::string prefix = "no answer from the service: Post \"" + url + "/v2/people";
    EXPECT_TRUE(run.err.text().starts_with(prefix)) << run.err.text();
    std::istringstream lines(run.log);
    size_t retries = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Got error, retrying: ") == std::string::npos) continue;
      ++retries;
      EXPECT_NE(line.find("Got error, retrying: Post \"" + url), std::string::npos) << line;
    }
    // Four workers, three attempts each, at most: not one round per batch.
    EXPECT_GE(retries, 3u);
    EXPECT_LE(retries, 12u);
    EXPECT_EQ(run.givenUpCodes, 0);
  }
  {
    FakeService service;
    CannedAnswer drop;
    drop.fault = testing::Fault::Drop;
    service.AnswerNext(reply(200, page({person("A")}, 1)));
    service.Answer(drop);
    // Long enough waits that the first answer lands before any batch runs out of attempts.
    LookupRun run = runLookup(service.url(), batches, {}, 100 * base::kMillisecond);
    EXPECT_FALSE(run.err) << run.err.text();
    EXPECT_EQ(run.givenUpCodes, 9);
  }
}

TEST(LookupReport, CountsFoundMultipleNotFoundDuplicatesAndUnknownKeys) {
  FakeService service;
  // B twice, E never asked for, and one item without a usable key.
  service.Answer(reply(
      200,
      page({person("A"), person("B"), person("B"), person("E"), R"({"base":{"taxId":7}})"}, 5)));
  const std::string dir = (std::filesystem::temp_directory_path() / "kavro-lookup-report").string();
  std::filesystem::create_directories(dir);
  const std::string reportPath = dir + "/report.json";

  testing::GlobalOptions global;
  std::vector<std::string> packages = {"*"};
  std::int64_t pageSize = 0;
  std::string input, output, report;
  DownloadArgs args{{global.args, &input, &output, &report}, packages, pageSize};
  KAConf conf;
  conf.BaseUrl = service.url();
  conf.Token = global.token;
  conf.HttpDefaultTimeout = 5 * base::kSecond;
  conf.MaxRetries = 3;
  conf.WaitBeforeRetry = base::kMillisecond;
  conf.NumWorkers = 4;
  conf.MaxLimit = 50;

  base::CapturedConsole console;  // outlives the tasks
  base::TaskGroup g;
  LookupTally tally;
  auto batchChan = base::MakeChannel<std::string>(0);
  auto reportChan = base::MakeChannel<ReportBatch>(100);
  g.Go([&](std::stop_token stop) -> base::Error {
    base::CloseOnExit<std::string> close(batchChan);
    // What the input stage reports for rows A, B, C, D, A.
    ReportBatch rows = {{"A", "not_found", {}},
                        {"B", "not_found", {}},
                        {"C", "not_found", {}},
                        {"D", "not_found", {}},
                        {"A", "duplicate", {}}};
    if (!reportChan->Send(std::move(rows), stop)) return base::Cancelled();
    batchChan->Send("A,B,C,D", stop);
    return {};
  });
  auto items = RequestMaster(g, NewCollectionApiClient(conf, console, people::kCollectionType),
                             args, batchChan, reportChan, {}, tally);
  size_t received = 0;
  g.Go([&, items](std::stop_token) -> base::Error {
    std::string item;
    while (items->Recv(item)) ++received;
    return {};
  });
  WriteDownloadReport(g, reportChan, reportPath, true, console);
  ASSERT_FALSE(g.Wait());
  EXPECT_EQ(received, 5u);

  const std::string text = testing::ReadFile(reportPath);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(text,
            "{\n"
            "    \"items\": {\n"
            "        \"A\": \"found\",\n"
            "        \"B\": \"found_multiple\",\n"
            "        \"C\": \"not_found\",\n"
            "        \"D\": \"not_found\"\n"
            "    },\n"
            "    \"meta\": {\n"
            "        \"duplicates\": 1,\n"
            "        \"found\": 1,\n"
            "        \"found_multiple\": 1,\n"
            "        \"input_size\": 5,\n"
            "        \"invalid\": 0,\n"
            "        \"not_found\": 2,\n"
            "        \"output_size\": 5\n"
            "    }\n"
            "}");
}

// Regression: in a cancelled run the input stage can still report rows after the last worker
// has ended; closing the report channel then would drop them (or worse, send on a closed one).
TEST(LookupClosing, ReportChannelWaitsForTheOtherReporters) {
  FakeService service;
  service.Answer(reply(401, "no"));
  testing::GlobalOptions global;
  std::vector<std::string> packages = {"*"};
  std::int64_t pageSize = 0;
  std::string input, output, report;
  DownloadArgs args{{global.args, &input, &output, &report}, packages, pageSize};
  KAConf conf;
  conf.BaseUrl = service.url();
  conf.Token = global.token;
  conf.HttpDefaultTimeout = 5 * base::kSecond;
  conf.MaxRetries = 3;
  conf.NumWorkers = 4;
  conf.MaxLimit = 50;

  base::CapturedConsole console;  // outlives the tasks
  base::TaskGroup g;
  LookupTally tally;
  auto batchChan = base::MakeChannel<std::string>(0);
  auto reportChan = base::MakeChannel<ReportBatch>(100);
  auto inputDone = base::MakeChannel<int>(0);
  int lateSendsDelivered = 0;
  // The input stage: its first batch fails the run, then it reports three more rows.
  g.Go([&](std::stop_token stop) -> base::Error {
    base::CloseOnExit<int> done(inputDone);
    {
      base::CloseOnExit<std::string> close(batchChan);
      batchChan->Send("A", stop);
      while (!stop.stop_requested()) std::this_thread::yield();
    }
    // Long enough for the workers to see their input closed and end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; ++i) {
      if (reportChan->Send({{fmt::format("late{}", i), "not_found", {}}}, {})) ++lateSendsDelivered;
    }
    return {};
  });
  auto items = RequestMaster(
      g, NewCollectionApiClient(conf, console, people::kCollectionType), args, batchChan,
      reportChan,
      [inputDone] {
        int ignored;
        while (inputDone->Recv(ignored)) {
        }
      },
      tally);
  ReportBatch received;
  g.Go([&, items](std::stop_token) -> base::Error {
    std::string item;
    while (items->Recv(item)) {
    }
    return {};
  });
  g.Go([&, reportChan](std::stop_token) -> base::Error {
    ReportBatch batch;
    while (reportChan->Recv(batch)) received.insert(received.end(), batch.begin(), batch.end());
    return {};
  });
  base::Error err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(lateSendsDelivered, 3);
  EXPECT_EQ(received.size(), 3u);
}

TEST(LookupItems, FinalTextSortsMembersKeepsIntegerLiteralsAndFindsTheKey) {
  struct Case {
    const char* item;
    const char* text;
    const char* key;
  };
  const std::vector<Case> cases = {
      {R"({"z":1,"base":{"taxId":"RSSMRA80A01H501U","b":[true,null]},"a":"x"})",
       R"({"a":"x","base":{"b":[true,null],"taxId":"RSSMRA80A01H501U"},"z":1})",
       "RSSMRA80A01H501U"},
      {R"({"n":[9007199254740993,18446744073709551615,-9223372036854775808,-0]})",
       R"({"n":[9007199254740993,18446744073709551615,-9223372036854775808,-0]})", ""},
      {R"({"n":[1.0,1.5e2,1e-7,0.000001,1e21,123456789.125,-2.50E-3]})",
       R"({"n":[1,150,1e-7,0.000001,1e+21,123456789.125,-0.0025]})", ""},
      {R"({"s":"<a href=\"x\">&amp;</a>\n\u00e9\u2028\/"})",
       R"({"s":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\né\u2028/"})", ""},
      // Of a repeated name the last one counts, for the text and for the key.
      {R"({"base":{"taxId":"OLD"},"base":{"taxId":"NEW"}})", R"({"base":{"taxId":"NEW"}})", "NEW"},
      {R"({"base":{"taxId":12}})", R"({"base":{"taxId":12}})", ""},
      {R"({"base":"RSSMRA80A01H501U"})", R"({"base":"RSSMRA80A01H501U"})", ""},
      {R"({"Base":{"taxId":"X"}})", R"({"Base":{"taxId":"X"}})", ""},
      {"null", "null", ""},
  };
  base::json::RecordListReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // Alone the item takes the tree reading; beside an integer beyond 64 bits it is read token
    // by token. Both must give the same text.
    for (const char* neighbour : {"{}", R"({"big":123456789012345678901234567890})"}) {
      KALookupPage page;
      const std::string body =
          fmt::format(R"({{"Items":[{},{}],"META":{{"Count":2}}}})", c.item, neighbour);
      ASSERT_FALSE(DecodeLookupPage(reader, body, people::kCollectionType.itemKey, page));
      ASSERT_EQ(page.Items.size(), 2u);
      EXPECT_EQ(page.Items[0], c.text);
      EXPECT_EQ(page.Keys[0], c.key);
      EXPECT_EQ(page.Meta.Count, 2);
    }
  }
}

TEST(LookupItems, MalformedAnswersFailToDecode) {
  base::json::RecordListReader reader;
  for (const char* body :
       {R"({"items":[1]})", R"({"items":{"a":1}})", R"({"items":[{"a":01}]})",
        R"({"items":[{"a":1}]} x)", R"({"meta":{"count":1.5}})", R"({"error":"yes"})", "", "[]",
        R"({"items":[{"a":123456789012345678901234567890,"b":1-2}]})"}) {
    SCOPED_TRACE(body);
    KALookupPage page;
    EXPECT_TRUE(DecodeLookupPage(reader, body, people::kCollectionType.itemKey, page));
  }
  KALookupPage page;
  EXPECT_FALSE(DecodeLookupPage(reader, "null", people::kCollectionType.itemKey, page));
  EXPECT_TRUE(page.Items.empty());
}

// What is left for another run: the batches given up, and after an interruption every batch
// still to do, passed on whole and without a request.
TEST(LookupLeftover, GivenUpAndInterruptedBatchesAreLeftForAnotherRun) {
  FakeService service;
  service.Respond([](const RecordedRequest& request) {
    if (formValue(request.body, "taxIds") == "CCC,DDD") return reply(502, "bad");
    return reply(200, page({person("AAA")}, 1));
  });
  LookupRun run = runLookup(service.url(), {"AAA,BBB", "CCC,DDD", "EEE"});
  EXPECT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(run.givenUpCodes, 2);
  EXPECT_EQ(run.leftover, (std::vector<std::string>{"CCC,DDD"}));
  EXPECT_EQ(run.lookedUp, 5u);  // a batch given up has ended its lookup too

  const size_t requests = service.requests().size();
  std::stop_source interrupt;
  interrupt.request_stop();
  run = runLookup(service.url(), {"AAA,BBB", "CCC,DDD", "EEE"}, {}, base::kMillisecond,
                  interrupt.get_token());
  EXPECT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(service.requests().size(), requests);
  EXPECT_EQ(run.leftover, (std::vector<std::string>{"AAA,BBB", "CCC,DDD", "EEE"}));
  EXPECT_EQ(run.lookedUp, 0u);
}

// With a halt, a refused token stops the lookups the way an interrupt does: the run goes on to
// list every batch left, and the error waits for its end.
TEST(LookupLeftover, AFatalAnswerHaltsTheLookupsAndLeavesEveryBatchLeft) {
  FakeService service;
  service.Respond([](const RecordedRequest& request) {
    if (formValue(request.body, "taxIds") == "AAA") return reply(200, page({person("AAA")}, 1));
    return reply(401, "no");
  });
  std::stop_source halt;
  LookupRun run = runLookup(service.url(), {"AAA", "BBB,CCC", "DDD", "EEE", "FFF", "GGG"}, {},
                            base::kMillisecond, {}, &halt);
  EXPECT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(run.fatal.text(), "The token you're using is not authorized to use this command");
  EXPECT_TRUE(halt.stop_requested());
  // "AAA" went through (whichever worker took it first) or was left; every other batch is left.
  std::vector<std::string> expected = {"BBB,CCC", "DDD", "EEE", "FFF", "GGG"};
  if (run.items.empty()) expected.insert(expected.begin(), "AAA");
  EXPECT_EQ(run.leftover, expected);
  EXPECT_LE(service.requests().size(), 5u);  // at most one refusal per worker, and "AAA"
}

// A code holding a comma travels quoted in its batch: the service gets the codes as they are,
// and a batch given up counts and lists it as one code, quoted so that it reads back whole.
TEST(LookupLeftover, ACodeHoldingACommaIsCountedAndListedAsOne) {
  FakeService service;
  service.Answer(reply(502, "bad"));
  LookupRun run = runLookup(service.url(), {"\"1,5\",A,\"say \"\"x\"\"\""});
  ASSERT_FALSE(service.requests().empty());
  EXPECT_EQ(formValue(service.requests()[0].body, "taxIds"), "1,5,A,say \"x\"");
  EXPECT_EQ(run.givenUpCodes, 3);
  EXPECT_EQ(run.lookedUp, 3u);  // the progress counts it as one code too
  ASSERT_EQ(run.leftover.size(), 1u);
  kavro::test::TempDir dir;
  base::CapturedConsole console;
  RetryList list(RetryCodesPath(dir.Path("report.json")), console);
  list.AddBatch(run.leftover[0]);
  list.Finish("tax codes not looked up");
  std::ifstream in(dir.Path("report.json.retry.txt"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "\"1,5\"\nA\n\"say \"\"x\"\"\"\n");
}

// An interruption during a retry wait leaves that batch whole, not only the pages still to
// come, and does not wait out the retries.
TEST(LookupLeftover, AnInterruptedRetryWaitLeavesItsBatch) {
  FakeService service;
  service.Answer(reply(502, "bad"));
  std::stop_source interrupt;
  std::jthread interrupter([&] {
    while (service.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    interrupt.request_stop();
  });
  LookupRun run =
      runLookup(service.url(), {"AAA,BBB"}, {}, 60 * base::kSecond, interrupt.get_token());
  EXPECT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(run.givenUpCodes, 0);
  EXPECT_EQ(run.leftover, (std::vector<std::string>{"AAA,BBB"}));
}

}  // namespace
}  // namespace kavro::common
