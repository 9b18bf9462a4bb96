// The upload pipeline run in-process (so the thread sanitizer sees every task): input
// processing, the report task and the chunker in their group, and the uploads on this thread.
#include "common/upload/workflow.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/task_group.hpp"
#include "company/company.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/json_text.hpp"
#include "support/read_file.hpp"
#include "support/run_command.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::common {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::FakeService;
using kavro::testing::ReadFile;
using kavro::testing::RecordedRequest;

constexpr int kRows = 3000;

// The file part of a bulk request.
std::string chunkOf(const RecordedRequest& r) {
  for (const auto& part : r.parts) {
    if (part.name == "file") return part.content;
  }
  return {};
}

// The lines of `text` from line `from` on; with `keys`, only each line's first field.
std::vector<std::string> linesOf(const std::string& text, size_t from, bool keys) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    if (n >= from) out.push_back(keys ? line.substr(0, line.find(',')) : line);
  }
  return out;
}

class UploadPipeline : public ::testing::Test {
 protected:
  kavro::test::TempDir dir;
  kavro::testing::GlobalOptions global;
  std::string input = dir.Path("in.csv");
  std::string report = dir.Path("report.json");
  std::string tmp = dir.Path("tmp");
  std::string tempDir;  // the run's temporary directory: `tmp` once started
  std::string errText;  // standard error of the last run
  std::string portfolio = "alpha";
  bool append = false;
  std::string versionId;
  bool forceDelete = false;
  std::int64_t maxBytes = 2000;  // dozens of chunks
  UploadArgs args{
      {global.args, &input, nullptr, &report}, portfolio, append, versionId, forceDelete, maxBytes};
  FakeService service;

  // Keys K00000.. with one repeat every 10 rows; the service rejects keys ending in "7" in the
  // first `okChunks` chunks from now on and fails every chunk after them with 400.
  void start(int okChunks) {
    global.baseUrl = service.url();
    global.silent = true;
    std::filesystem::create_directory(tmp);
    tempDir = tmp;
    std::string rows = "kavroId,name\n";
    for (int i = 0; i < kRows; ++i) {
      rows += fmt::format("K{:05},\"Name, {}\"\n", i, i);
      if (i % 10 == 9) rows += fmt::format("K{:05},again\n", i - 5);
    }
    std::size_t written = 0;
    ASSERT_FALSE(base::WriteFile(input, rows, written));
    const size_t earlier = bulkRequests().size();
    service.Respond([this, okChunks, earlier](const RecordedRequest& r) {
      if (!r.path.ends_with("/bulk")) {
        return CannedAnswer{200,
                            R"({"item":{"versions":[{"version":"2","status":"new"},)"
                            R"({"version":"1","status":"enabled"}]},"error":false})",
                            "application/json",
                            {}};
      }
      int bulkRequests = 0;
      for (const RecordedRequest& seen : service.requests()) {
        bulkRequests += seen.path.ends_with("/bulk") ? 1 : 0;
      }
      if (bulkRequests - static_cast<int>(earlier) > okChunks)
        return CannedAnswer{400, "{}", "application/json", {}};
      std::string errors;
      std::istringstream lines(chunkOf(r));
      for (std::string line; std::getline(lines, line);) {
        std::string key = line.substr(0, line.find(','));
        if (key.ends_with("7")) errors += (errors.empty() ? "\"" : ",\"") + key + "\":\"no\"";
      }
      return CannedAnswer{200, R"({"errors":{)" + errors + "}}", "application/json", {}};
    });
  }

  void appendRows(const std::string& rows) { std::ofstream(input, std::ios::app) << rows; }

  base::Error run() {
    base::Surroundings surroundings;
    surroundings.tempDir = tempDir;
    kavro::testing::TestRun captured(surroundings);
    KavroApiClient client =
        NewKavroApiClient(DefaultConfig(global.args), captured.console, "/v2/company", "company");
    InputProcessor processor =
        NewInputProcessor(captured.context, company::kCollectionType.transformKey, input, "valid",
                          true, base::Duration::zero());
    base::Error err = ExecuteGenericUpload(args, client, processor, captured.context);
    errText = captured.console.err();
    return err;
  }

  // Requests that change the collection: a new version, a deletion, a status, a chunk.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : service.requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  std::vector<RecordedRequest> bulkRequests() {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : service.requests()) {
      if (r.path.ends_with("/bulk")) out.push_back(r);
    }
    return out;
  }
};

TEST_F(UploadPipeline, ChunksArriveInInputOrderAndRejectionsAreReported) {
  start(1000);
  base::Error err = run();
  ASSERT_FALSE(err) << err.text();
  std::vector<RecordedRequest> sent = bulkRequests();
  ASSERT_GT(sent.size(), 10u);
  // Every key once, in the order of its first row, each chunk with its own header.
  std::string keys;
  for (const RecordedRequest& r : sent) {
    std::string chunk = chunkOf(r);
    ASSERT_TRUE(chunk.starts_with("key,kavroId,name\n"));
    std::istringstream lines(chunk.substr(17));
    for (std::string line; std::getline(lines, line);) keys += line.substr(0, 6);
  }
  std::string expected;
  for (int i = 0; i < kRows; ++i) expected += fmt::format("K{:05}", i);
  EXPECT_EQ(keys, expected);

  std::string json = ReadFile(report);
  EXPECT_NE(json.find(fmt::format("\"meta\": {{\n        \"duplicate\": {},\n        "
                                  "\"input_size\": {},\n        \"invalid\": {},\n        "
                                  "\"valid\": {}\n    }}",
                                  kRows / 10, kRows + kRows / 10 + kRows / 10, kRows / 10, kRows)),
            std::string::npos)
      << json.substr(json.size() - 200);
  EXPECT_NE(json.find(R"("K00017": "invalid")"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// After a failed chunk, the report and the retry list split the input's keys between them:
// the report holds what the service answered (and says it is not complete), the list every row
// of the failed chunk and after it, with all its columns, so that no key is in both or neither.
TEST_F(UploadPipeline, FailedChunkReportsTheSettledKeysAndListsTheRest) {
  start(2);
  base::Error err = run();
  const std::string stderrText = errText;
  EXPECT_EQ(err.text(), "Bad Request");
  std::vector<RecordedRequest> sent = bulkRequests();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> accepted = linesOf(chunkOf(sent[0]), 1, true);
  for (const std::string& key : linesOf(chunkOf(sent[1]), 1, true)) accepted.push_back(key);

  const std::string json = ReadFile(report);
  EXPECT_NE(json.find("\"complete\": false,\n        \"duplicate\": "), std::string::npos)
      << json.substr(json.size() - 200);
  std::vector<std::string> settled = kavro::testing::ReportItemKeys(json);
  std::vector<std::string> sortedAccepted = accepted;
  std::sort(sortedAccepted.begin(), sortedAccepted.end());
  EXPECT_EQ(settled, sortedAccepted);
  size_t rejected = 0;
  for (const std::string& key : accepted) rejected += key.ends_with("7") ? 1 : 0;
  EXPECT_NE(json.find(fmt::format("\"valid\": {}\n", accepted.size())), std::string::npos);
  EXPECT_NE(json.find(fmt::format("\"invalid\": {},", rejected)), std::string::npos);

  // The list is an input of its own: the header without the chunk file's "key" column, then
  // the failed chunk's rows and every later one, quoted as the chunk file quotes them.
  const std::string list = ReadFile(report + ".retry.csv");
  ASSERT_TRUE(list.starts_with("kavroId,name\n")) << list.substr(0, 100);
  std::string failedRows;
  for (const std::string& line : linesOf(chunkOf(sent[2]), 1, false)) {
    failedRows += line.substr(line.find(',') + 1) + "\n";
  }
  EXPECT_TRUE(list.substr(13).starts_with(failedRows));
  std::vector<std::string> all = accepted;
  for (const std::string& key : linesOf(list, 1, true)) all.push_back(key);
  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) expected.push_back(fmt::format("K{:05}", i));
  EXPECT_EQ(all, expected);
  EXPECT_NE(list.find("\nK02999,\"Name, 2999\"\n"), std::string::npos);
  const size_t left = kRows - accepted.size();
  EXPECT_NE(
      stderrText.find(fmt::format("{} keys not sent are listed in {}.retry.csv\n", left, report)),
      std::string::npos)
      << stderrText;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }

  // A list that cannot be written changes nothing of the run's outcome.
  std::filesystem::remove(report + ".retry.csv");
  std::filesystem::create_directory(report + ".retry.csv");
  service.Answer({});
  start(2);
  err = run();
  const std::string& failedList = errText;
  EXPECT_EQ(err.text(), "Bad Request");
  EXPECT_NE(failedList.find("could not write the list of keys left to do"), std::string::npos)
      << failedList;
}

// The printed command finishes the job: fed the list, it sends into the version the first run
// wrote into exactly the chunks that run did not get through, cut where they would have been.
TEST_F(UploadPipeline, PrintedCommandSendsTheRowsLeftIntoTheSameVersion) {
  maxBytes = 16000;  // five chunks
  start(1000);
  ASSERT_FALSE(run());
  std::vector<std::string> whole;
  for (const RecordedRequest& r : bulkRequests()) whole.push_back(chunkOf(r));
  ASSERT_EQ(whole.size(), 5u);

  start(2);
  EXPECT_EQ(run().text(), "Bad Request");
  const std::string stderrText = errText;
  const std::string list = report + ".retry.csv";
  EXPECT_NE(stderrText.find("Using custom data version:  2\n"), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find(fmt::format("to send them into the same version, run: kavro "
                                        "--baseUrl {} company upload -c alpha --version-id 2 "
                                        "--upload-max-bytes 16000 {}\n",
                                        service.url(), list)),
            std::string::npos)
      << stderrText;
  std::vector<std::string> first;
  for (const RecordedRequest& r : bulkRequests()) first.push_back(chunkOf(r));
  first.erase(first.begin(), first.begin() + 5);
  ASSERT_EQ(first.size(), 3u);

  // The second run, as printed: version 2 is enabled now, and every chunk is taken.
  service.Respond([](const RecordedRequest& r) {
    if (r.path.ends_with("/bulk"))
      return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
    return CannedAnswer{200,
                        R"({"item":{"versions":[{"version":"2","status":"enabled"},)"
                        R"({"version":"1","status":"enabled"}]},"error":false})",
                        "application/json",
                        {}};
  });
  input = list;
  report = dir.Path("second.json");
  versionId = "2";
  const size_t firstRequests = service.requests().size();
  ASSERT_FALSE(run());
  std::vector<std::string> second;
  const std::vector<RecordedRequest> requests = service.requests();
  for (size_t i = firstRequests; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    EXPECT_NE(r.method + " " + r.path, "POST /v2/customdata/alpha/versions/increase");
    if (!r.path.ends_with("/bulk")) continue;
    second.push_back(chunkOf(r));
    bool intoVersion = false;
    for (const auto& part : r.parts) intoVersion |= part.name == "version" && part.content == "2";
    EXPECT_TRUE(intoVersion);
  }
  // Chunks 1 and 2 once, 3 (the failed one) to 5 from the list: byte for byte the whole run's.
  EXPECT_EQ(first[0], whole[0]);
  EXPECT_EQ(first[1], whole[1]);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_TRUE(second == std::vector<std::string>(whole.begin() + 2, whole.end()));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("second.json.retry.csv")));
}

// Keys holding commas, quotes and leading blanks, from a text or a workbook: the list quotes
// them as a chunk file would, and read back it gives the same rows.
TEST_F(UploadPipeline, RetryListReadsBackAsTheSameRows) {
  struct Case {
    std::string what;
    std::function<void()> write;
  };
  auto inline_ = [](const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + text +
           "</t></is></c>";
  };
  const std::vector<Case> cases = {
      {"text",
       [this] {
         input = dir.Path("in.csv");
         std::size_t written = 0;
         ASSERT_FALSE(base::WriteFile(
             input, "note,kavroId\n\"say \"\"hi\"\"\",\"A,1\"\nx, B\n\\.,C\n", written));
       }},
      {"workbook",
       [&] {
         input = dir.Path("in.xlsx");
         test::XlsxBuilder book;
         book.sheets = {"<row r=\"1\">" + inline_("A1", "note") + inline_("B1", "kavroId") +
                        "</row><row r=\"2\">" + inline_("A2", "say &quot;hi&quot;") +
                        inline_("B2", "A,1") + "</row><row r=\"3\">" + inline_("A3", "x") +
                        inline_("B3", " B") + "</row><row r=\"4\">" + inline_("A4", "\\.") +
                        inline_("B4", "C") + "</row>"};
         book.Write(input);
       }},
  };
  for (const Case& c : cases) {
    input = dir.Path("in.csv");
    report = dir.Path("report.json");
    start(0);
    c.write();
    const size_t before = bulkRequests().size();
    EXPECT_EQ(run().text(), "Bad Request") << c.what;
    ASSERT_EQ(bulkRequests().size(), before + 1) << c.what;
    const std::string failed = chunkOf(bulkRequests().back());
    EXPECT_EQ(ReadFile(report + ".retry.csv"),
              "kavroId,note\n\"A,1\",\"say \"\"hi\"\"\"\n\" B\",x\nC,\"\\.\"\n")
        << c.what;

    start(1000);
    input = report + ".retry.csv";
    report = dir.Path("again.json");
    ASSERT_FALSE(run()) << c.what;
    ASSERT_EQ(bulkRequests().size(), before + 2) << c.what;
    EXPECT_EQ(chunkOf(bulkRequests().back()), failed) << c.what;
  }
}
// A stale list beside a complete report would make a script send finished work again.
TEST_F(UploadPipeline, ACompleteRunRemovesTheListOfAnEarlierRun) {
  start(1000);
  std::size_t written = 0;
  ASSERT_FALSE(base::WriteFile(report + ".retry.csv", "kavroId\nK00001\n", written));
  ASSERT_FALSE(run());
  EXPECT_FALSE(std::filesystem::exists(report + ".retry.csv"));
}

// A key's "duplicate" stands whether the service's verdict on its first row arrives before or
// after the later row's entry, which depends only on how far the reader ran ahead.
TEST_F(UploadPipeline, ARepeatedKeyStaysDuplicateWhenTheServiceRejectsItsFirstRow) {
  start(1000);
  std::size_t written = 0;
  ASSERT_FALSE(base::WriteFile(input, "kavroId\nA\nB\nC\nD\nE\nF\nA\n", written));
  maxBytes = 1;
  service.Respond([](const RecordedRequest& r) {
    if (!r.path.ends_with("/bulk")) {
      return CannedAnswer{200,
                          R"({"item":{"versions":[{"version":"2","status":"new"}]},"error":false})",
                          "application/json",
                          {}};
    }
    std::string errors;
    for (const std::string& key : linesOf(chunkOf(r), 1, true)) {
      errors += (errors.empty() ? "\"" : ",\"") + key + "\":\"no\"";
    }
    return CannedAnswer{200, R"({"errors":{)" + errors + "}}", "application/json", {}};
  });
  ASSERT_FALSE(run());
  const std::string json = ReadFile(report);
  EXPECT_NE(json.find(R"("A": "duplicate",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("B": "invalid",)"), std::string::npos) << json;
  EXPECT_NE(json.find("\"duplicate\": 1,\n        \"input_size\": 13,\n        \"invalid\": 6,"),
            std::string::npos)
      << json;
}

TEST_F(UploadPipeline, InputErrorEndsTheRunAfterItsTasks) {
  start(1000);
  std::size_t written = 0;
  ASSERT_FALSE(base::WriteFile(input, "id,name\nK1,x\n", written));  // no match column
  base::Error err = run();
  EXPECT_TRUE(err);
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(std::filesystem::exists(report));  // cancelled before any entry
}

// Regression: a bad input used to cost a new version (and the deletion of an old one) before
// its first row was read.
TEST_F(UploadPipeline, BadInputChangesNothingOnTheService) {
  struct Case {
    std::string what;
    std::function<void()> spoil;
    std::string error;  // "%" stands for the test's directory
  };
  const std::string badBook = "ERROR %/in.xlsx is not a valid xlsx file.";
  auto workbook = [this](const std::string& secondSheet) {
    input = dir.Path("in.xlsx");
    test::XlsxBuilder book;
    book.sharedStrings = {"<t>kavroId</t>"};
    book.sheets = {
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>K1</t></is></c></row>",
        secondSheet};
    book.Write(input);
  };
  const std::vector<Case> cases = {
      {"a second sheet that is not well-formed",
       [&]() { workbook("<row r=\"1\"><c r=\"A1\"><v>1</c></row>"); }, badBook},
      {"a cell reference beyond the last column on a later sheet",
       [&]() { workbook("<row r=\"3\"><c r=\"XFE3\"><v>1</v></c></row>"); }, badBook},
      {"the same workbook into an existing version",
       [&]() {
         workbook("<row><c><v>1</v></row>");
         append = true;
       },
       badBook},
      {"a file that is no workbook",
       [this]() {
         input = dir.Path("in.xlsx");
         std::size_t written = 0;
         ASSERT_FALSE(base::WriteFile(input, "kavroId\nK1\n", written));
       },
       badBook},
      {"a report in a missing directory", [this]() { report = dir.Path("none/report.json"); },
       "open %/none/report.json: No such file or directory"},
      {"a temporary directory that is missing", [this]() { tempDir = dir.Path("none"); },
       "%/none/"},
      {"chunks larger than the service takes", [this]() { maxBytes = 1'048'577; },
       "--upload-max-bytes 1048577 is above 1048576"},
      // Far past the first rows: only a reading of the whole input meets these.
      {"a row whose chunk file would be above 1 MiB",
       [this]() { appendRows("K9,\"" + std::string(1'100'000, 'x') + "\"\n"); },
       "Can't process a chunk of size 1100024 bytes (chunk "},
      {"broken quoting on the last row", [this]() { appendRows("K9,\"open\n"); },
       "extraneous or missing \" in quoted-field"},
      {"a record with a field too many on the last row", [this]() { appendRows("K9,a,b\n"); },
       "wrong number of fields"},
  };
  for (const Case& c : cases) {
    service.Answer({});
    start(1000);
    input = dir.Path("in.csv");
    report = dir.Path("report.json");
    append = false;
    maxBytes = 2000;
    c.spoil();
    const size_t before = service.requests().size();
    base::Error err = run();
    std::string error = c.error;
    if (size_t at = error.find('%'); at != std::string::npos) {
      error.replace(at, 1, dir.Path("").substr(0, dir.Path("").size() - 1));
    }
    EXPECT_NE(err.text().find(error), std::string::npos) << c.what << ": " << err.text();
    std::vector<RecordedRequest> seen = service.requests();
    for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "GET") << c.what << ": " << seen[i].path;
    }
    EXPECT_FALSE(std::filesystem::exists(report)) << c.what;
  }
}

// Rows written into a pipe are uploaded as they come, not once 4096 of them or the end arrive.
TEST_F(UploadPipeline, StreamedRowsMoveBeforeThePipeCloses) {
  start(1000);
  input = dir.Path("rows.fifo");
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  bool sentBeforeClose = false;
  std::jthread writer([&] {
    std::ofstream pipe(input);
    pipe << "kavroId,name\n";
    for (int i = 0; i < 200; ++i) pipe << fmt::format("K{:05},name {}\n", i, i);  // > 2000 bytes
    pipe.flush();
    // Waits for the first chunk, or gives up after a while so that a fault fails, not hangs.
    for (int i = 0; i < 2000 && !sentBeforeClose; ++i) {
      sentBeforeClose = !bulkRequests().empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  base::Error err = run();
  writer.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(sentBeforeClose);
  EXPECT_EQ(bulkRequests().size(), 3u);
}

// The input failing while a chunk waits to be sent again: the run ends with the input's error, not
// with the cut-short wait's, and leaves neither a report nor a list that would look complete.
TEST_F(UploadPipeline, InputFailingDuringARetryWaitEndsTheRunWithTheInputError) {
  start(1000);
  global.retryInterval = 10 * base::kSecond;  // the wait is cut short, never waited out
  service.Respond([](const RecordedRequest& r) {
    if (r.path.ends_with("/bulk")) return CannedAnswer{502, "{}", "application/json", {}};
    return CannedAnswer{200,
                        R"({"item":{"versions":[{"version":"2","status":"new"},)"
                        R"({"version":"1","status":"enabled"}]},"error":false})",
                        "application/json",
                        {}};
  });
  input = dir.Path("rows.fifo");
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  std::jthread writer([&] {
    std::ofstream pipe(input);
    pipe << "kavroId,name\n";
    for (int i = 0; i < 200; ++i) pipe << fmt::format("K{:05},name {}\n", i, i);  // > 2000 bytes
    pipe.flush();
    for (int i = 0; i < 2000 && bulkRequests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pipe << "K99999,one,too many\n";
  });
  base::Error err = run();
  writer.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text(), base::Cancelled().text());
  EXPECT_NE(err.text().find("record on line 202: wrong number of fields"), std::string::npos)
      << err.text();
  EXPECT_EQ(bulkRequests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_FALSE(std::filesystem::exists(report + ".retry.csv"));
}

}  // namespace
}  // namespace kavro::common
