// The people download run in-process against the fake service.
#include "people/download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/request/config.hpp"
#include "people/people.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/run_command.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::people {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::FakeService;

// Codes written into a pipe are looked up as they come, not once 4096 of them or the end of
// the input arrive.
TEST(PipelineDownload, StreamedCodesAreLookedUpBeforeThePipeCloses) {
  FakeService service;
  service.Answer({200, R"({"error":false,"items":[],"meta":{"count":0}})", "application/json", {}});
  kavro::test::TempDir dir;
  kavro::testing::GlobalOptions global;
  global.silent = true;
  global.baseUrl = service.url();
  std::vector<std::string> packages = {"base"};
  std::int64_t pageSize = 0;
  std::string input = dir.Path("codes.fifo"), output = dir.Path("out.json"),
              report = dir.Path("report.json");
  common::DownloadArgs args{{global.args, &input, &output, &report}, packages, pageSize};
  common::KAConf conf = common::DefaultConfig(global.args);
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);

  bool lookedUpBeforeClose = false;
  std::jthread writer([&] {
    std::ofstream pipe(input);
    for (int i = 0; i < 60; ++i) pipe << fmt::format("CODE{:03}\n", i);  // one full batch of 50
    pipe.flush();
    // Waits for the first lookup, or gives up after a while so that a fault fails, not hangs.
    for (int i = 0; i < 2000 && !lookedUpBeforeClose; ++i) {
      lookedUpBeforeClose = !service.requests().empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  kavro::testing::TestRun run;
  EXPECT_EQ(ExecuteDownload(conf, kCollectionType, args, run.context).status, 0);
  writer.join();
  EXPECT_TRUE(lookedUpBeforeClose);
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(report));
}

// A stop requested on the run does what a first interrupt does: the lookups stop, the codes
// left are listed for the next run, and the run, which did not reach its end, fails.
TEST(PipelineDownload, StopRequestedOnTheRunListsTheCodesLeftAndFails) {
  std::stop_source stop;
  FakeService service;
  service.Respond([&stop](const kavro::testing::RecordedRequest&) {
    stop.request_stop();
    return CannedAnswer{
        200, R"({"error":false,"items":[],"meta":{"count":0}})", "application/json", {}};
  });
  kavro::test::TempDir dir;
  kavro::testing::GlobalOptions global;
  global.silent = true;
  global.baseUrl = service.url();
  std::vector<std::string> packages = {"base"};
  std::int64_t pageSize = 0;
  std::string input = dir.Path("codes.txt"), output = dir.Path("out.json"),
              report = dir.Path("report.json");
  std::string codes;
  for (int i = 0; i < 500; ++i) codes += fmt::format("CODE{:03}\n", i);  // ten batches
  std::ofstream(input) << codes;
  common::DownloadArgs args{{global.args, &input, &output, &report}, packages, pageSize};
  common::KAConf conf = common::DefaultConfig(global.args);
  kavro::testing::TestRun run({}, {}, stop.get_token());
  const base::Outcome outcome = ExecuteDownload(conf, kCollectionType, args, run.context);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.message, "context canceled\n");
  EXPECT_LT(service.requests().size(), 10u);
  EXPECT_NE(run.console.err().find("stopping: waiting for "), std::string::npos)
      << run.console.err();
  EXPECT_TRUE(std::filesystem::exists(report + ".retry.txt"));
}

// The files of a download are checked before the first lookup: a directory that cannot take
// the output or the report fails the run with no request sent. The first page of a paged
// output waits beside its final name, so a TMPDIR that cannot be used does not matter.
TEST(PipelineDownload, OutputAndReportPlacesAreCheckedBeforeTheFirstLookup) {
  struct Case {
    const char* name;
    std::string output, report, tmpdir;
    int status;
    std::string message;  // part of the outcome's message
  };
  kavro::test::TempDir dir;
  const std::vector<Case> cases = {
      {"output directory missing", dir.Path("none/out.json"), dir.Path("r.json"), "", 1,
       "none/out.json: No such file or directory"},
      {"report directory missing", dir.Path("out.json"), dir.Path("none/r.json"), "", 1,
       "none/r.json: No such file or directory"},
      {"TMPDIR missing", dir.Path("out.json"), dir.Path("r.json"), dir.Path("none"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    // An item larger than any buffer in memory: the first page must go to a file at once.
    const std::string note(300 * 1024, 'x');
    service.Answer({200,
                    R"({"error":false,"items":[{"base":{"taxId":"CODE000","note":")" + note +
                        R"("}}],"meta":{"count":1}})",
                    "application/json",
                    {}});
    kavro::testing::GlobalOptions global;
    global.silent = true;
    global.baseUrl = service.url();
    std::vector<std::string> packages = {"base"};
    std::int64_t pageSize = 1000;
    std::string input = dir.Path("codes.txt"), output = c.output, report = c.report;
    std::ofstream(input) << "CODE000\nCODE001\n";
    common::DownloadArgs args{{global.args, &input, &output, &report}, packages, pageSize};
    common::KAConf conf = common::DefaultConfig(global.args);
    base::Surroundings surroundings;
    if (!c.tmpdir.empty()) surroundings.tempDir = c.tmpdir;
    kavro::testing::TestRun run(surroundings);
    base::Outcome outcome = ExecuteDownload(conf, kCollectionType, args, run.context);
    EXPECT_EQ(outcome.status, c.status) << outcome.message;
    EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
    if (c.status != 0) {
      EXPECT_TRUE(service.requests().empty());
    } else {
      EXPECT_TRUE(std::filesystem::exists(output));
    }
    std::filesystem::remove(output);
    std::filesystem::remove(report);
  }
}

// Default names come from the start time, so runs started in the same second share them:
// each run claims a free one, adding a counter when the name (or its first page) is taken,
// and a run that writes nothing leaves no empty claim behind.
TEST(PipelineDownload, DefaultNamesNeverCollide) {
  struct Case {
    const char* name;
    std::int64_t pageSize;
    int status;  // of the answers
    int runs;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"one file", 0, 200, 2, {"codes.txt", "o.json", "o-1.json", "r.json", "r-1.json"}},
      {"pages",
       1,
       200,
       2,
       {"codes.txt", "o-1.0.json", "o-1.1.json", "o.0.json", "o.1.json", "r.json", "r-1.json"}},
      // A refused token settles nothing: the report says so, and every code is listed.
      {"refused token", 0, 401, 1, {"codes.txt", "r.json", "r.json.retry.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavro::test::TempDir dir;
    FakeService service;
    service.Answer({c.status,
                    c.status == 200 ? R"({"error":false,"items":[{"base":{"taxId":"A"}},)"
                                      R"({"base":{"taxId":"B"}}],"meta":{"count":2}})"
                                    : R"({"error":true,"message":"no"})",
                    "application/json",
                    {}});
    kavro::testing::GlobalOptions global;
    global.silent = true;
    global.baseUrl = service.url();
    std::vector<std::string> packages = {"base"};
    std::string input = dir.Path("codes.txt"), output = dir.Path("o.json"),
                report = dir.Path("r.json");
    std::ofstream(input) << "A\nB\n";
    const bool yes = true;
    common::DownloadArgs args{
        {global.args, &input, &output, &report}, packages, c.pageSize, yes, yes};
    common::KAConf conf = common::DefaultConfig(global.args);
    for (int run = 0; run < c.runs; ++run) {
      kavro::testing::TestRun captured;
      base::Outcome outcome = ExecuteDownload(conf, kCollectionType, args, captured.context);
      EXPECT_EQ(outcome.status, c.status == 200 ? 0 : 1) << outcome.message;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace kavro::people
