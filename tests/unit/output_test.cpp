// Page files, their names and the writer's summary; the two run reports and their summaries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/output/paged.hpp"
#include "common/output/reports.hpp"
#include "support/read_file.hpp"

namespace kavro::common {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under the system temp directory, named after the test, so tests
// never see each other's pages. The directory is emptied before use and removed afterwards.
class OutputDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kavro-output-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Removing first means a directory left by an interrupted earlier run starts empty, so files()
    // sees only what this test writes.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string read(const std::string& name) const {
    return testing::ReadFile((dir_ / name).string());
  }
  // Names come back sorted, so comparing them with the expected lists, which are written in
  // ascending order, does not depend on directory iteration order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Holds what one writer or report run left behind: its captured standard output and error, and the
// error its task group ended with.
struct TaskOutput {
  std::string out, err;
  base::Error error;
};

// Feeds `items` through the writer task and returns what it printed.
TaskOutput writeItems(const std::string& outputPath, std::int64_t pageSize, int count,
                      bool silent = false) {
  base::CapturedConsole console;
  base::TaskGroup group;
  auto items = base::MakeChannel<std::string>(100);
  // The writer is started on the group before any item is sent. The channel holds up to 100 items,
  // and each send uses the group's stop token.
  WriteOutput(group, items, outputPath, pageSize, silent, console);
  for (int i = 0; i < count; ++i) items->Send("{\"n\":" + std::to_string(i) + "}", group.Token());
  // Closing the channel marks the end of input; the writer then finishes its last page, and Wait
  // returns its error.
  items->Close();
  TaskOutput run;
  run.error = group.Wait();
  run.out = console.out();
  run.err = console.err();
  return run;
}

TEST_F(OutputDir, PagesAreNamedAndFilledByPageSize) {
  struct Case {
    std::string output;
    std::int64_t pageSize;
    int items;
    std::vector<std::pair<std::string, std::string>> files;
    std::string out, err;
  };
  // With page size 0 all items go into one file under the given name, and meta holds only count:
  // three items make 54 bytes. With a page size, pages are numbered from 0, the index going before
  // a trailing ".json" and otherwise after the whole name ("out.JSON.0", "results.0"), and meta
  // adds limit and offset. Five items at size 2 make pages of 67, 67 and 59 bytes, 193 in all. A
  // run that fits in one page keeps the plain name.
  const std::vector<Case> cases = {
      {"out.json",
       0,
       3,
       {{"out.json", R"({"items":[{"n":0},{"n":1},{"n":2}],"meta":{"count":3}})"}},
       "wrote output of 54 bytes to %/out.json\n",
       ""},
      {"out.json",
       2,
       5,
       {{"out.0.json", R"({"items":[{"n":0},{"n":1}],"meta":{"count":2,"limit":2,"offset":0}})"},
        {"out.1.json", R"({"items":[{"n":2},{"n":3}],"meta":{"count":2,"limit":2,"offset":2}})"},
        {"out.2.json", R"({"items":[{"n":4}],"meta":{"count":1,"limit":2,"offset":4}})"}},
       "wrote 3 outputs with total size of 193 bytes\n",
       ""},
      {"out.json",
       2,
       4,
       {{"out.0.json", R"({"items":[{"n":0},{"n":1}],"meta":{"count":2,"limit":2,"offset":0}})"},
        {"out.1.json", R"({"items":[{"n":2},{"n":3}],"meta":{"count":2,"limit":2,"offset":2}})"}},
       "",
       "terminating\n"},
      {"out.json",
       10,
       3,
       {{"out.json",
         R"({"items":[{"n":0},{"n":1},{"n":2}],"meta":{"count":3,"limit":10,"offset":0}})"}},
       "wrote output of 76 bytes to %/out.json\n",
       ""},
      {"results",
       2,
       3,
       {{"results.0", R"({"items":[{"n":0},{"n":1}],"meta":{"count":2,"limit":2,"offset":0}})"},
        {"results.1", R"({"items":[{"n":2}],"meta":{"count":1,"limit":2,"offset":2}})"}},
       "wrote 2 outputs with total size of 126 bytes\n",
       ""},
      {"out.JSON",
       1,
       2,
       {{"out.JSON.0", R"({"items":[{"n":0}],"meta":{"count":1,"limit":1,"offset":0}})"},
        {"out.JSON.1", R"({"items":[{"n":1}],"meta":{"count":1,"limit":1,"offset":1}})"}},
       "",
       "terminating\n"},
      {"out.json", 0, 0, {}, "", "terminating\n"},
  };
  // Where the item count ends exactly on a page border, or is zero, the table expects no summary,
  // and "terminating" on standard error instead.
  for (const Case& c : cases) {
    // All cases share one fixture directory, so each case first deletes the pages of the one
    // before.
    for (const auto& f : files()) fs::remove(dir_ / f);
    TaskOutput run = writeItems(path(c.output), c.pageSize, c.items);
    EXPECT_FALSE(run.error) << c.output << " " << c.pageSize;
    std::vector<std::string> expectedNames;
    for (const auto& [name, content] : c.files) {
      expectedNames.push_back(name);
      EXPECT_EQ(read(name), content) << name;
    }
    EXPECT_EQ(files(), expectedNames);
    std::string out = c.out;
    // The expected summary marks the fixture directory with '%', which is replaced here by the
    // real path, known only at run time.
    if (auto at = out.find('%'); at != std::string::npos) out.replace(at, 1, dir_.string());
    EXPECT_EQ(run.out, out) << c.output << " " << c.pageSize;
    EXPECT_EQ(run.err, c.err) << c.output << " " << c.pageSize;
  }
}

TEST_F(OutputDir, AnUnwritablePageIsTheTasksError) {
  // The parent directory does not exist, so the page cannot be created; the group's error carries
  // the system's message.
  TaskOutput run = writeItems(path("missing/out.json"), 0, 1);
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error.text().find("No such file or directory"), std::string::npos);
}

// A first page larger than what waits in memory for its name goes through a temporary file;
// its bytes must come out the same, under whichever name it ends with.
TEST_F(OutputDir, AFirstPageBeyondTheMemorySpoolKeepsItsBytes) {
  // A 1000-byte filler makes each item about a kilobyte, so a page of 1200 or 1500 items runs well
  // past a megabyte.
  const std::string filler(1000, 'x');
  auto item = [&](int i) { return fmt::format(R"({{"n":{},"f":"{}"}})", i, filler); };
  // Builds the expected text of the page holding items [from, to) in the form the first test's
  // cases show: items joined by commas, then meta with count, limit and offset.
  auto page = [&](int from, int to, std::int64_t pageSize) {
    std::string text = R"({"items":[)";
    for (int i = from; i < to; ++i) {
      if (i > from) text.push_back(',');
      text += item(i);
    }
    return text + fmt::format(R"(],"meta":{{"count":{},"limit":{},"offset":{}}}}})", to - from,
                              pageSize, from);
  };
  struct Case {
    int items;
    std::vector<std::pair<std::string, std::string>> files;
  };
  // All 1200 items fit in one 1500-item page, which keeps the plain name. 1510 items make a full
  // page 0 and a page 1 of 10 items at offset 1500.
  const std::vector<Case> cases = {
      {1200, {{"out.json", page(0, 1200, 1500)}}},
      {1510, {{"out.0.json", page(0, 1500, 1500)}, {"out.1.json", page(1500, 1510, 1500)}}},
  };
  for (const Case& c : cases) {
    for (const auto& f : files()) fs::remove(dir_ / f);
    base::CapturedConsole console;
    base::TaskGroup group;
    auto items = base::MakeChannel<std::string>(100);
    WriteOutput(group, items, path("out.json"), 1500, true, console);
    for (int i = 0; i < c.items; ++i) items->Send(item(i), group.Token());
    items->Close();
    EXPECT_FALSE(group.Wait());
    std::vector<std::string> expectedNames;
    for (const auto& [name, content] : c.files) {
      expectedNames.push_back(name);
      // The comparison sits inside EXPECT_TRUE, so a mismatch reports only the file name and does
      // not print both multi-megabyte texts.
      EXPECT_TRUE(read(name) == content) << name;
    }
    EXPECT_EQ(files(), expectedNames);
  }
}

// A run that ends mid-page keeps only the pages completed before: the page begun never shows
// under its name (nor its temporary file), and after a fatal error the writer prints neither
// its summary nor "terminating". A cancellation without a fatal error still writes the page.
TEST_F(OutputDir, APageBegunWhenTheRunEndsNeverAppears) {
  struct Case {
    const char* name;
    base::Error stop;  // the error another stage ends with once page 0 is written
    std::vector<std::string> files;
    std::string out, err;
  };
  // After an Abort only page 0, holding items 0 and 1, is left, and nothing is printed. After a
  // plain error the third item is still written as page 1, and the usual summary shows 67 + 59 =
  // 126 bytes.
  const std::vector<Case> cases = {
      {"fatal input error",
       base::Error::Abort("record on line 4: bare quote"),
       {"out.0.json"},
       "",
       ""},
      {"failed lookup",
       base::Error::Msg("unauthorized"),
       {"out.0.json", "out.1.json"},
       "wrote 2 outputs with total size of 126 bytes\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : files()) fs::remove(dir_ / f);
    base::CapturedConsole console;
    base::TaskGroup group;
    auto items = base::MakeChannel<std::string>(100);
    WriteOutput(group, items, path("out.json"), 2, false, console);
    for (int i = 0; i < 3; ++i) items->Send("{\"n\":" + std::to_string(i) + "}", group.Token());
    // Waits up to about five seconds for page 0 to appear before the run is ended.
    for (int i = 0; i < 5000 && !fs::exists(path("out.0.json")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The third item is in the writer's hands (or its channel) when the run ends.
    group.Go([stop = c.stop](std::stop_token) { return stop; });
    while (!group.Token().stop_requested()) std::this_thread::yield();
    // The spin above has already seen the stop requested, so input closes on a run that is over,
    // not on a normal end of input.
    items->Close();
    base::Error err = group.Wait();
    const std::string& out = console.out();
    const std::string& errText = console.err();
    // In both cases the group's error is exactly the stop error.
    EXPECT_EQ(err.text(), c.stop.text());
    EXPECT_EQ(files(), c.files);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(errText, c.err);
  }
}

// Units step by 1000 and change once a value would pass 100 in the current unit. So 100000 bytes
// is still "100.00 kb", 100001 is "0.10 mb", and 150000000 is "0.15 gb".
TEST(BytesToHuman, SwitchesUnitAtATenth) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},      {999, "999 bytes"},       {1000, "1.00 kb"},      {100000, "100.00 kb"},
      {100001, "0.10 mb"}, {100000000, "100.00 mb"}, {100000001, "0.10 gb"}, {150000000, "0.15 gb"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(bytesToHuman(bytes), text) << bytes;
}

// Sends `entries` to a report task and returns its output.
TaskOutput report(bool download, const std::string& path, const std::vector<ReportEntry>& entries,
                  bool silent = false, bool cancel = false) {
  base::CapturedConsole console;
  base::TaskGroup group;
  auto channel = base::MakeChannel<ReportBatch>(100);
  if (download) {
    WriteDownloadReport(group, channel, path, silent, console);
  } else {
    WriteCustomDataReport(group, channel, path, silent, console);
  }
  // In two batches, so that a status spanning a batch border is seen too.
  const size_t half = entries.size() / 2;
  channel->Send(ReportBatch(entries.begin(), entries.begin() + half), group.Token());
  channel->Send(ReportBatch(entries.begin() + half, entries.end()), group.Token());
  // Cancel comes after both sends and before Close, so the entries are already queued when the
  // group is cancelled.
  if (cancel) group.Cancel();
  channel->Close();
  TaskOutput run;
  run.error = group.Wait();
  run.out = console.out();
  return run;
}

TEST_F(OutputDir, DownloadReportCountsEveryTransition) {
  std::vector<ReportEntry> entries = {
      {"A", "not_found", {}}, {"B", "not_found", {}},  {"C", "not_found", {}},
      {"A", "duplicate", {}}, {"A", "duplicate", {}},  {"A", "found", {}},
      {"B", "found", {}},     {"B", "found", {}},      {"B", "found", {}},
      {"Z", "found", {}},     {"D<&>", "invalid", {}},
  };
  TaskOutput run = report(true, path("r.json"), entries);
  ASSERT_FALSE(run.error);
  EXPECT_EQ(read("r.json"),
            "{\n"
            "    \"items\": {\n"
            "        \"A\": \"found\",\n"
            "        \"B\": \"found_multiple\",\n"
            "        \"C\": \"not_found\",\n"
            "        \"D\\u003c\\u0026\\u003e\": \"invalid\"\n"
            "    },\n"
            "    \"meta\": {\n"
            "        \"duplicates\": 2,\n"
            "        \"found\": 1,\n"
            "        \"found_multiple\": 1,\n"
            "        \"input_size\": 6,\n"
            "        \"invalid\": 1,\n"
            "        \"not_found\": 1,\n"
            "        \"output_size\": 5\n"
            "    }\n"
            "}");
  EXPECT_EQ(run.out,
            "Report summary:\n"
            "        input_size:            6\n"
            "           invalid:            1\n"
            "         duplicate:            2\n"
            "         not_found:            1\n"
            "             found:            1\n"
            "    found_multiple:            1\n"
            "       output_size:            5\n"
            "\n"
            "wrote report of 335 bytes to " +
                path("r.json") + "\n");
}

TEST_F(OutputDir, EmptyAndCancelledReports) {
  // An empty download report still writes an empty items object. An empty custom-data report
  // writes errors, items and meta with input_size 0, and prints nothing when silent.
  TaskOutput empty = report(true, path("d.json"), {});
  ASSERT_FALSE(empty.error);
  EXPECT_NE(read("d.json").find("\"items\": {},"), std::string::npos);
  TaskOutput emptyUpload = report(false, path("u.json"), {}, true);
  EXPECT_EQ(read("u.json"),
            "{\n    \"errors\": {},\n    \"items\": {},\n    \"meta\": {\n        \"input_size\": "
            "0\n    }\n}");
  EXPECT_EQ(emptyUpload.out, "");

  // A cancelled run writes no file, prints nothing and ends without error. A missing directory, by
  // contrast, is the report task's error.
  TaskOutput cancelled = report(true, path("c.json"), {{"A", "not_found", {}}}, false, true);
  EXPECT_FALSE(cancelled.error);
  EXPECT_FALSE(fs::exists(path("c.json")));
  EXPECT_EQ(cancelled.out, "");

  TaskOutput unwritable = report(false, path("nodir/u.json"), {{"A", "valid", {}}});
  EXPECT_TRUE(unwritable.error);
}

// Regression: a failing stage closes its outputs before its group records the error, so the
// report channel can close while the run still looks successful. The fake stage below does
// exactly that, in the worst order, with found items in the report.
TEST_F(OutputDir, DownloadReportWaitsForTheRunsOutcome) {
  for (bool fails : {true, false}) {
    const std::string file = path(fails ? "failed.json" : "ok.json");
    base::CapturedConsole console;
    base::TaskGroup reports;
    base::TaskGroup g;
    auto channel = base::MakeChannel<ReportBatch>(100);
    // The outcome channel holds one value. true is sent only when the stage group ended without an
    // error, and the channel is closed either way; the file must exist only after a success, and
    // the report group ends without error in both cases.
    RunOutcome outcome = base::MakeChannel<bool>(1);
    WriteDownloadReport(reports, channel, file, true, console, outcome);
    g.Go([channel, fails](std::stop_token stop) -> base::Error {
      channel->Send({{"A", "not_found", {}}, {"A", "found", {}}}, stop);
      channel->Close();
      return fails ? base::Error::Msg("stage failed") : base::Error{};
    });
    base::Error err = g.Wait();
    if (!err) outcome->Send(true, {});
    outcome->Close();
    EXPECT_FALSE(reports.Wait());
    EXPECT_EQ(fs::exists(file), !fails) << file;
  }
}

TEST_F(OutputDir, CustomDataReportListsRejectedKeys) {
  std::vector<ReportEntry> entries;
  // There are 14 valid keys K10 to K23, one duplicate of K10 and 12 invalid rows K10 to K21, so
  // input_size is 14 + 1 + 12 = 27.
  for (int i = 0; i < 14; ++i) entries.push_back({fmt::format("K{}", 10 + i), "valid", {}});
  entries.push_back({"K10", "duplicate", {}});
  for (int i = 0; i < 12; ++i) {
    entries.push_back({fmt::format("K{}", 10 + i), "invalid", base::Error::Msg("bad id")});
  }
  for (bool silent : {false, true}) {
    TaskOutput run = report(false, path("u.json"), entries, silent);
    ASSERT_FALSE(run.error);
    // The error list shows the first 10 of the 12 keys right-aligned to 14 columns, then "..." and
    // the report path. It is printed even when silent, which drops only the summary.
    std::string list = "\nThere were 12 errors!\n";
    for (int i = 0; i < 10; ++i)
      list += fmt::format("{:>14}: bad id\n", fmt::format("K{}", 10 + i));
    list += "...\n\nCheck " + path("u.json") + " for the complete list\n";
    std::string summary = silent ? ""
                                 : "Input processed:\n"
                                   "    input_size:           27\n"
                                   "       invalid:           12\n"
                                   "     duplicate:            1\n"
                                   "         valid:           14\n"
                                   "wrote report of 821 bytes to " +
                                       path("u.json") + "\n";
    EXPECT_EQ(run.out, summary + list);
  }
  std::string doc = read("u.json");
  // K11's last row is invalid, and the document shows that status for it.
  EXPECT_NE(doc.find("\"K11\": \"invalid\""), std::string::npos);
  // The service's verdict on K10's first row does not hide its repeat.
  EXPECT_NE(doc.find("\"K10\": \"duplicate\""), std::string::npos);
  // K23 never had an invalid row, so it stays valid; the rejection message appears for K21 as
  // well.
  EXPECT_NE(doc.find("\"K23\": \"valid\""), std::string::npos);
  EXPECT_NE(doc.find("\"K21\": \"bad id\""), std::string::npos);
  EXPECT_NE(doc.find("\"input_size\": 27"), std::string::npos);
}

}  // namespace
}  // namespace kavro::common
