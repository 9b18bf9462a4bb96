// The built binary downloading from the built sandbox: the whole pipeline, pages, the report,
// and the failing runs (a refused token, batches given up, an unreadable input).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "support/read_file.hpp"
#include "support/sandbox_process.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

// 120 well-formed codes, the same on every run.
std::vector<std::string> taxCodes() {
  std::vector<std::string> codes;
  for (int i = 0; i < 120; ++i) {
    const char a = static_cast<char>('A' + i % 26), b = static_cast<char>('A' + (i / 26) % 26);
    codes.push_back(std::string("RSSMR") + a + std::to_string(10 + i % 90) + b + "01H" +
                    std::to_string(100 + i) + "U");
  }
  return codes;
}

class DownloadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory of this process's own: the same test run at once from another build or
    // worktree would otherwise see this run's files, and this one its files.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    std::ofstream input(dir_ / "codes.txt");
    for (const std::string& code : taxCodes()) input << code << "\n";
    input << taxCodes()[0] << "\n"
          << "NOT-A-CODE\n";
  }

  ProcessResult download(const SandboxProcess& sandbox, std::vector<std::string> extra,
                         const std::string& token = "") {
    std::vector<std::string> words = {"--baseUrl",
                                      sandbox.url(),
                                      "-t",
                                      token.empty() ? sandbox.token() : token,
                                      "--retry-interval",
                                      "1ms",
                                      "people",
                                      "download",
                                      "-o",
                                      "out.json",
                                      "-r",
                                      "report.json"};
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back("codes.txt");
    return RunKavro(words, {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}}, "", dir_.string());
  }
  std::string read(const std::string& name) const {
    return testing::ReadFile((dir_ / name).string());
  }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }
  // The number after "name": in a JSON text.
  static long member(const std::string& json, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + name + "\": ?(\\d+)"))) return -1;
    return std::stol(m[1]);
  }
  static long occurrences(const std::string& text, const std::string& what) {
    long n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  kavro::test::TempDir tmp_;  // removed with everything in it after the test
  fs::path dir_;
};

TEST_F(DownloadE2E, DownloadsPagesAndReportsEveryCode) {
  SandboxProcess sandbox;
  ASSERT_FALSE(sandbox.url().empty());
  ProcessResult run = download(sandbox, {"-P", "50"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Output files of size 50 elements will be saved at out.[1..].json\n"),
            std::string::npos);
  EXPECT_NE(run.err.find("Using API token: tok_SA****\n"), std::string::npos);

  const std::string report = read("report.json");
  EXPECT_EQ(member(report, "input_size"), 122);
  EXPECT_EQ(member(report, "duplicates"), 1);
  const long found = member(report, "found"), multiple = member(report, "found_multiple"),
             notFound = member(report, "not_found"), outputSize = member(report, "output_size");
  EXPECT_EQ(found + multiple + notFound, 121);  // every distinct code, the malformed one too
  EXPECT_GT(notFound, 0);
  EXPECT_GT(multiple, 0);
  EXPECT_EQ(outputSize, found + 2 * multiple);

  // Pages of 50 from 0, the last one partial, and together every returned record.
  long items = 0;
  int pages = 0;
  for (; exists("out." + std::to_string(pages) + ".json"); ++pages) {
    const std::string text = read("out." + std::to_string(pages) + ".json");
    items += occurrences(text, "\"taxId\":");
    EXPECT_NE(text.find("\"offset\":" + std::to_string(50 * pages) + "}}"), std::string::npos);
  }
  EXPECT_EQ(items, outputSize);
  EXPECT_EQ(pages, (outputSize + 49) / 50);
  EXPECT_NE(run.out.find("wrote " + std::to_string(pages) + " outputs with total size of "),
            std::string::npos);
}

// A refused token stops the lookups, not the listing: every code is left for another run, and
// the report, settling none, says it is not complete.
TEST_F(DownloadE2E, ARefusedTokenStopsTheRunAndListsEveryCode) {
  SandboxProcess sandbox;
  ProcessResult run = download(sandbox, {"-s"}, "wrong-token");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "The token you're using is not authorized to use this command\n");
  const std::string report = read("report.json");
  EXPECT_NE(report.find("\"items\": {},\n    \"meta\": {\n        \"complete\": false,"),
            std::string::npos)
      << report;
  EXPECT_EQ(member(report, "not_found"), 0);
  EXPECT_EQ(member(report, "duplicates"), 1);
  EXPECT_NE(run.err.find("121 tax codes not looked up are listed in report.json.retry.txt\n"),
            std::string::npos)
      << run.err;
}

TEST_F(DownloadE2E, BatchesGivenUpAreListedNotReportedAndFailTheRun) {
  SandboxProcess sandbox("tok_SANDBOX_1", {"--fail-rate", "1", "--fail-status", "502"});
  ProcessResult run = download(sandbox, {"-s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "could not look up 121 tax codes: the service kept failing after 3 attempts\n");
  EXPECT_NE(run.err.find("Got error, retrying: Bad Gateway\n"), std::string::npos);
  // Codes never looked up are not called "not_found": they are left to the list.
  const std::string report = read("report.json");
  EXPECT_NE(report.find("\"complete\": false"), std::string::npos) << report;
  EXPECT_NE(report.find("\"items\": {}"), std::string::npos) << report;
  EXPECT_EQ(member(report, "not_found"), 0);
  EXPECT_EQ(member(report, "input_size"), 1);  // the repeated code, settled as a duplicate
  EXPECT_EQ(member(report, "output_size"), 0);

  // Every distinct code is left to do, one per line, and the run says where.
  EXPECT_NE(run.err.find("121 tax codes not looked up are listed in report.json.retry.txt\n"),
            std::string::npos)
      << run.err;
  std::istringstream lines(read("report.json.retry.txt"));
  std::vector<std::string> left;
  for (std::string line; std::getline(lines, line);) left.push_back(line);
  std::vector<std::string> expected = taxCodes();
  expected.push_back("NOT-A-CODE");
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(DownloadE2E, AnUnreadableInputWritesNothing) {
  SandboxProcess sandbox;
  fs::permissions(dir_ / "codes.txt", fs::perms::none);
  if (std::ifstream(dir_ / "codes.txt").good()) GTEST_SKIP() << "these rights read any file";
  ProcessResult run = download(sandbox, {"-s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("codes.txt"), std::string::npos) << run.out;
  EXPECT_FALSE(exists("out.json"));
  EXPECT_FALSE(exists("report.json"));
}

}  // namespace
}  // namespace kavro::testing
