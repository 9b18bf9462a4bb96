// The built binary against a sandbox that keeps failing, its retry lists fed back until the job
// is done: across the runs every key is settled once, in one report, and none is sent twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"
#include "support/read_file.hpp"
#include "support/sandbox_process.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::testing {
namespace {

// The words of the line of `text` that starts after `marker`.
std::vector<std::string> wordsAfter(const std::string& text, const std::string& marker) {
  std::vector<std::string> words;
  const size_t at = text.find(marker);
  if (at == std::string::npos) return words;
  std::istringstream line(
      text.substr(at + marker.size(), text.find('\n', at) - at - marker.size()));
  for (std::string word; line >> word;) words.push_back(word);
  return words;
}

class RetryE2E : public ::testing::Test {
 protected:
  kavro::test::TempDir dir;

  // Settles `json`'s keys into `settled`, failing on a key an earlier run settled.
  // The keys of `want` that `got` lacks and those it has beyond them, for a short message.
  static std::string difference(const std::set<std::string>& got,
                                const std::set<std::string>& want) {
    std::string text;
    for (const std::string& key : want) {
      if (!got.contains(key)) text += " -" + key;
    }
    for (const std::string& key : got) {
      if (!want.contains(key)) text += " +" + key;
    }
    return text;
  }

  void settle(const std::string& json, std::set<std::string>& settled, int run) {
    for (const std::string& key : ReportItemKeys(json)) {
      EXPECT_TRUE(settled.insert(key).second) << key << " settled again in run " << run;
    }
  }
};

// Every third chunk attempt of four fails, so each run gets one chunk further and fails; the
// printed command, run as printed, goes on into the same version until nothing is left.
TEST_F(RetryE2E, UploadFinishedByThePrintedCommands) {
  SandboxProcess sandbox("tok_SANDBOX_1", {"--fail-rate", "0.8", "--fail-path", "/bulk"});
  ASSERT_FALSE(sandbox.url().empty());
  std::filesystem::create_directory(dir.Path("tmp"));
  const std::map<std::string, std::string> env = {
      {"KTOKEN", sandbox.token()}, {"KAVRO_API_URL", ""}, {"TMPDIR", dir.Path("tmp")}};
  constexpr int kRows = 300;
  std::string rows = "kavroId,name\n";
  std::set<std::string> keys;
  for (int i = 0; i < kRows; ++i) {
    rows += fmt::format("CO-{:04},\"Name, {}\"\n", i, i);
    keys.insert(fmt::format("CO-{:04}", i));
  }
  std::size_t written = 0;
  ASSERT_FALSE(base::WriteFile(dir.Path("in.csv"), rows, written));

  std::vector<std::string> words = {
      "--baseUrl",      sandbox.url(),        "company", "upload",          "-c", "demo-companies",
      "--force-delete", "--upload-max-bytes", "1000",    dir.Path("in.csv")};
  std::set<std::string> settled;
  std::string version;
  int runs = 0;
  for (; runs < 30; ++runs) {
    // Each run gets a report of its own, and waits no longer than a millisecond to retry.
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(words.size() - 1),
                 {"-r", dir.Path(fmt::format("report{}.json", runs))});
    words.insert(words.begin(), {"-s", "--retry-interval", "1ms"});
    ProcessResult run = RunKavro(words, env, "", dir.Path(""));
    settle(ReadFile(dir.Path(fmt::format("report{}.json", runs))), settled, runs);
    if (run.status == 0) break;
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    std::vector<std::string> printed =
        wordsAfter(run.err, "to send them into the same version, run: ");
    ASSERT_GE(printed.size(), 8u) << run.err;
    ASSERT_EQ(printed.front(), "kavro");
    printed.erase(printed.begin());
    const auto at = std::find(printed.begin(), printed.end(), "--version-id");
    ASSERT_NE(at, printed.end());
    if (version.empty()) version = *(at + 1);
    EXPECT_EQ(*(at + 1), version);
    words = printed;
  }
  EXPECT_GT(runs, 2);
  EXPECT_LT(runs, 30);
  EXPECT_TRUE(settled == keys) << difference(settled, keys);
  ProcessResult count = RunKavro(
      {"--baseUrl", sandbox.url(), "-s", "company", "count", "-c", "demo-companies", "-v", version},
      env);
  EXPECT_EQ(count.err, fmt::format("{}\n", kRows));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("tmp")));
}

// Four of five lookups fail: batches are given up, listed, and looked up by the command the
// run prints.
TEST_F(RetryE2E, DownloadFinishedByThePrintedCommands) {
  SandboxProcess sandbox("tok_SANDBOX_1", {"--fail-rate", "0.8"});
  ASSERT_FALSE(sandbox.url().empty());
  std::set<std::string> codes;
  {
    std::ofstream input(dir.Path("codes.txt"));
    for (int i = 0; i < 300; ++i) {
      const std::string code = fmt::format("RSSMRA{:02}A01H{:03}U", i % 100, i);
      codes.insert(code);
      input << code << "\n";
    }
  }
  std::vector<std::string> words = {"--baseUrl", sandbox.url(), "people",
                                    "download",  "-p",          "base",
                                    "-P",        "0",           dir.Path("codes.txt")};
  std::set<std::string> settled;
  int runs = 0;
  for (; runs < 30; ++runs) {
    // Each run gets files of its own, and waits no longer than a millisecond to retry.
    const std::string report = dir.Path(fmt::format("report{}.json", runs));
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(words.size() - 1),
                 {"-o", dir.Path(fmt::format("out{}.json", runs)), "-r", report});
    words.insert(words.begin(), {"-t", sandbox.token(), "-s", "--retry-interval", "1ms"});
    ProcessResult run = RunKavro(words, {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}});
    settle(ReadFile(report), settled, runs);
    if (run.status == 0) {
      EXPECT_FALSE(std::filesystem::exists(report + ".retry.txt"));
      break;
    }
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(ReadFile(report).find("\"complete\": false"), std::string::npos);
    std::vector<std::string> printed = wordsAfter(run.err, "to look them up, run: ");
    ASSERT_GE(printed.size(), 4u) << run.err;
    ASSERT_EQ(printed.front(), "kavro");
    printed.erase(printed.begin());
    // The options that shape the output are repeated; the list is the last word.
    EXPECT_NE(std::find(printed.begin(), printed.end(), "-P"), printed.end());
    EXPECT_EQ(printed.back(), report + ".retry.txt");
    words = printed;
  }
  EXPECT_GT(runs, 0);
  EXPECT_LT(runs, 30);
  EXPECT_TRUE(settled == codes) << difference(settled, codes);
}

}  // namespace
}  // namespace kavro::testing
