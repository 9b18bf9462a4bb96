// The upload pipeline run in-process (so the thread sanitizer sees every task): input
// processing, the report task and the chunker in their group, and the uploads on this thread.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/files.hpp"
#include "common/upload/workflow.hpp"
#include "company/input.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::common {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::FakeService;
using kavro::testing::RecordedRequest;

constexpr int kRows = 3000;

// Reads the whole file as bytes; an unreadable path yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
  // Saved so TearDown can restore or unset TMPDIR after start() points it at tmp.
  std::string oldTmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
  std::string portfolio = "alpha";
  bool append = false;
  std::string versionId;
  bool forceDelete = false;
  std::int64_t maxBytes = 2000;  // dozens of chunks
  // UploadArgs points at the members above it, so they must stay declared before it and be
  // constructed first.
  UploadArgs args{
      {global.args, &input, nullptr, &report}, portfolio, append, versionId, forceDelete, maxBytes};
  FakeService service;

  // Keys K00000.. with one repeat every 10 rows; the service rejects keys ending in "7" in the
  // first `okChunks` chunks and fails every chunk after them with 400.
  void start(int okChunks) {
    global.baseUrl = service.url();
    global.silent = true;
    std::filesystem::create_directory(tmp);
    // Sends the pipeline's temporary files into tmp, so the tests can check that it is left empty.
    setenv("TMPDIR", tmp.c_str(), 1);
    std::string rows = "kavroId,name\n";
    for (int i = 0; i < kRows; ++i) {
      rows += fmt::format("K{:05},\"Name, {}\"\n", i, i);
      // After every tenth row comes a repeat of the key five rows back (after K00009, K00004
      // again): 300 duplicates, so the input holds 3300 rows.
      if (i % 10 == 9) rows += fmt::format("K{:05},again\n", i - 5);
    }
    std::size_t written = 0;
    ASSERT_FALSE(base::WriteFile(input, rows, written));
    service.Respond([this, okChunks](const RecordedRequest& r) {
      // Requests other than bulk ones get a version list with error false.
      if (!r.path.ends_with("/bulk")) {
        return CannedAnswer{200,
                            R"({"item":{"versions":[{"version":"2","status":"new"},)"
                            R"({"version":"1","status":"enabled"}]},"error":false})",
                            "application/json",
                            {}};
      }
      // The count includes the request being answered, as the start(2) test's expectation of
      // exactly three bulk requests relies on.
      int bulkRequests = 0;
      for (const RecordedRequest& seen : service.requests()) {
        bulkRequests += seen.path.ends_with("/bulk") ? 1 : 0;
      }
      if (bulkRequests > okChunks) return CannedAnswer{400, "{}", "application/json", {}};
      std::string errors;
      std::istringstream lines(chunkOf(r));
      for (std::string line; std::getline(lines, line);) {
        // The key is the text before the first comma. Keys ending in "7" (one in ten, such as
        // K00017) are listed as errors.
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
    KavroApiClient client =
        NewKavroApiClient(DefaultConfig(global.args), "/v2/company", "company", NoKey);
    InputProcessor processor = company::NewCompanyInputProcessor(input, "valid", true, 0);
    return ExecuteGenericUpload(args, client, processor, "company", answers);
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
  // Each chunk's first 17 bytes are the header "key,kavroId,name\n". The next 6 bytes of each line
  // after it are the key (K plus five digits).
  for (const RecordedRequest& r : sent) {
    std::string chunk = chunkOf(r);
    ASSERT_TRUE(chunk.starts_with("key,kavroId,name\n"));
    std::istringstream lines(chunk.substr(17));
    for (std::string line; std::getline(lines, line);) keys += line.substr(0, 6);
  }
  std::string expected;
  for (int i = 0; i < kRows; ++i) expected += fmt::format("K{:05}", i);
  // Each key appears exactly once in first-row order, so the repeated rows never reach the
  // service.
  EXPECT_EQ(keys, expected);

  std::string json = readFile(report);
  // Expected meta: 300 duplicates and 300 invalid keys. The input size is 3300 rows plus 300
  // rejection entries, 3600 in all, and valid is 3000.
  EXPECT_NE(json.find(fmt::format("\"meta\": {{\n        \"duplicate\": {},\n        "
                                  "\"input_size\": {},\n        \"invalid\": {},\n        "
                                  "\"valid\": {}\n    }}",
                                  kRows / 10, kRows + kRows / 10 + kRows / 10, kRows / 10, kRows)),
            std::string::npos)
      << json.substr(json.size() - 200);
  EXPECT_NE(json.find(R"("K00017": "invalid")"), std::string::npos);
  // The run leaves no temporary files behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// With two good chunks, the third bulk request gets a 400. The run ends with "Bad Request", sends
// no further chunk and writes no report.
TEST_F(UploadPipeline, FailedChunkStopsTheRunWithoutReport) {
  start(2);
  base::Error err = run();
  EXPECT_EQ(err.text(), "Bad Request");
  EXPECT_EQ(bulkRequests().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(UploadPipeline, InputErrorEndsTheRunAfterItsTasks) {
  start(1000);
  std::size_t written = 0;
  // Overwrites the input that start() wrote, after the service is set up, with a file lacking the
  // kavroId column.
  ASSERT_FALSE(base::WriteFile(input, "id,name\nK1,x\n", written));  // no match column
  base::Error err = run();
  EXPECT_TRUE(err);
  EXPECT_TRUE(bulkRequests().empty());
  EXPECT_FALSE(std::filesystem::exists(report));  // cancelled before any entry
}

}  // namespace
}  // namespace kavro::common
