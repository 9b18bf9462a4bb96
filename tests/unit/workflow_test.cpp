// The upload pipeline run in-process (so the thread sanitizer sees every task): input
// processing, the report task and the chunker in their group, and the uploads on this thread.
#include "common/upload/workflow.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "company/company.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/read_file.hpp"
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

class UploadPipeline : public ::testing::Test {
 protected:
  kavro::test::TempDir dir;
  kavro::testing::GlobalOptions global;
  std::string input = dir.Path("in.csv");
  std::string report = dir.Path("report.json");
  std::string tmp = dir.Path("tmp");
  std::string oldTmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
  std::string portfolio = "alpha";
  bool append = false;
  std::string versionId;
  bool forceDelete = false;
  std::int64_t maxBytes = 2000;  // dozens of chunks
  UploadArgs args{
      {global.args, &input, nullptr, &report}, portfolio, append, versionId, forceDelete, maxBytes};
  FakeService service;

  // Keys K00000.. with one repeat every 10 rows; the service rejects keys ending in "7" in the
  // first `okChunks` chunks and fails every chunk after them with 400.
  void start(int okChunks) {
    global.baseUrl = service.url();
    global.silent = true;
    std::filesystem::create_directory(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    std::string rows = "kavroId,name\n";
    for (int i = 0; i < kRows; ++i) {
      rows += fmt::format("K{:05},\"Name, {}\"\n", i, i);
      if (i % 10 == 9) rows += fmt::format("K{:05},again\n", i - 5);
    }
    std::size_t written = 0;
    ASSERT_FALSE(base::WriteFile(input, rows, written));
    service.Respond([this, okChunks](const RecordedRequest& r) {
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
      if (bulkRequests > okChunks) return CannedAnswer{400, "{}", "application/json", {}};
      std::string errors;
      std::istringstream lines(chunkOf(r));
      for (std::string line; std::getline(lines, line);) {
        std::string key = line.substr(0, line.find(','));
        if (key.ends_with("7")) errors += (errors.empty() ? "\"" : ",\"") + key + "\":\"no\"";
      }
      return CannedAnswer{200, R"({"errors":{)" + errors + "}}", "application/json", {}};
    });
  }

  void TearDown() override {
    if (oldTmp.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmp.c_str(), 1);
    }
  }

  base::Error run() {
    std::istringstream answers;
    KavroApiClient client = NewKavroApiClient(DefaultConfig(global.args), "/v2/company", "company");
    InputProcessor processor = NewInputProcessor(company::kCollectionType.transformKey, input,
                                                 "valid", true, base::Duration::zero());
    return ExecuteGenericUpload(args, client, processor, base::Terminal(), answers);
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

TEST_F(UploadPipeline, FailedChunkStopsTheRunWithoutReport) {
  start(2);
  base::Error err = run();
  EXPECT_EQ(err.text(), "Bad Request");
  EXPECT_EQ(bulkRequests().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// The retry list holds the failed chunk and everything after it: with the two accepted chunks
// it gives every key once, in input order.
TEST_F(UploadPipeline, FailedChunkListsTheKeysLeftToDo) {
  start(2);
  base::Error err = run();
  EXPECT_EQ(err.text(), "Bad Request");
  std::vector<RecordedRequest> sent = bulkRequests();
  ASSERT_EQ(sent.size(), 3u);
  std::string keys;
  for (size_t i = 0; i < 2; ++i) {
    std::istringstream lines(chunkOf(sent[i]).substr(17));
    for (std::string line; std::getline(lines, line);) keys += line.substr(0, 6) + "\n";
  }
  keys += ReadFile(report + ".retry.txt");
  std::string expected;
  for (int i = 0; i < kRows; ++i) expected += fmt::format("K{:05}\n", i);
  EXPECT_EQ(keys, expected);
  // The failed chunk itself is listed, not only the ones never sent.
  EXPECT_TRUE(ReadFile(report + ".retry.txt").starts_with(chunkOf(sent[2]).substr(17, 6)));

  // A list that cannot be written changes nothing of the run's outcome.
  std::filesystem::remove(report + ".retry.txt");
  std::filesystem::create_directory(report + ".retry.txt");
  service.Answer({});
  start(2);
  ::testing::internal::CaptureStderr();
  err = run();
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.text(), "Bad Request");
  EXPECT_NE(stderrText.find("could not write the list of keys left to do"), std::string::npos)
      << stderrText;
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
      {"a temporary directory that is missing",
       [this]() { setenv("TMPDIR", dir.Path("none").c_str(), 1); }, "%/none/"},
      {"chunks larger than the service takes", [this]() { maxBytes = 1'048'577; },
       "--upload-max-bytes 1048577 is above 1048576"},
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

}  // namespace
}  // namespace kavro::common
