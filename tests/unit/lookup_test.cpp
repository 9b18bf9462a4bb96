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

#include "base/task_group.hpp"
#include "common/output/reports.hpp"
#include "people/people.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"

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
};

// Runs the lookup master over `batches` against `url`, collecting everything it sends.
LookupRun runLookup(const std::string& url, const std::vector<std::string>& batches,
                    ReportBatch inputEntries = {}, base::Duration retryWait = base::kMillisecond,
                    std::stop_token interrupted = {}) {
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
  LookupTally tally;
  tally.leftover = base::MakeChannel<std::string>(0);
  tally.interrupted = interrupted;
  base::ProgressBar progress(0, base::ProgressBar::Unit::kCodes, base::Duration::zero());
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
  auto items = RequestMaster(g, NewCollectionApiClient(conf, people::kCollectionType), args,
                             batchChan, reportChan, {}, tally);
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
  run.lookedUp = progress.Current();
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
  auto items = RequestMaster(g, NewCollectionApiClient(conf, people::kCollectionType), args,
                             batchChan, reportChan, {}, tally);
  size_t received = 0;
  g.Go([&, items](std::stop_token) -> base::Error {
    std::string item;
    while (items->Recv(item)) ++received;
    return {};
  });
  WriteDownloadReport(g, reportChan, reportPath, true);
  ASSERT_FALSE(g.Wait());
  EXPECT_EQ(received, 5u);

  std::ifstream in(reportPath);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(text.str(),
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
      g, NewCollectionApiClient(conf, people::kCollectionType), args, batchChan, reportChan,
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
      ASSERT_FALSE(DecodeLookupPage(reader, body, page));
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
    EXPECT_TRUE(DecodeLookupPage(reader, body, page));
  }
  KALookupPage page;
  EXPECT_FALSE(DecodeLookupPage(reader, "null", page));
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
