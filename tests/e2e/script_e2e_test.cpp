// The built binary as scripts drive it: --json summaries that parse, the token from a file or
// standard input, and the request trace, against the built sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json/read.hpp"
#include "support/process.hpp"
#include "support/sandbox_process.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

class ScriptE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory of this process's own: the same test run at once from another build or
    // worktree would otherwise see this run's files, and this one its files.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    std::ofstream input(dir_ / "codes.txt");
    for (int i = 0; i < 60; ++i) input << "RSSMRA" << (10 + i) << "A01H501U\n";
    input << "RSSMRA10A01H501U\n";
  }

  ProcessResult run(std::vector<std::string> words, std::map<std::string, std::string> env = {},
                    const std::string& input = "") {
    env.emplace("KTOKEN", "");
    env.emplace("KTOKEN_FILE", "");
    env.emplace("KAVRO_DEBUG", "");
    env.emplace("KAVRO_API_URL", "");
    return RunKavro(words, env, input, dir_.string());
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  kavro::test::TempDir tmp_;  // removed with everything in it after the test
  fs::path dir_;
};

// The members of a document by name; a null member when it is missing or the text is no JSON.
base::json::Object members(const std::string& text) {
  base::json::Value value;
  if (base::json::Parse(text, value) || value.kind() != base::json::Value::Kind::Object) return {};
  return value.asObject();
}

TEST_F(ScriptE2E, DownloadJsonSummaryAgreesWithItsReport) {
  SandboxProcess sandbox;
  ASSERT_FALSE(sandbox.url().empty());
  // Pages of 50: their header line, on standard output without --json, moves aside too.
  ProcessResult done =
      run({"--baseUrl", sandbox.url(), "-t", sandbox.token(), "people", "download", "--json", "-P",
           "50", "-o", "out.json", "-r", "report.json", "codes.txt"});
  ASSERT_EQ(done.status, 0) << done.err;
  base::json::Object summary = members(done.out);
  ASSERT_FALSE(summary.empty()) << done.out;
  EXPECT_TRUE(summary["complete"].asBool());
  EXPECT_EQ(summary["report"].asString(), "report.json");
  EXPECT_TRUE(summary["retry_list"].isNull());
  EXPECT_TRUE(summary["collection"].isNull());
  EXPECT_TRUE(summary["error"].isNull());
  // The counts are the report's own.
  base::json::Object report = members(read("report.json"));
  ASSERT_FALSE(report.empty());
  const base::json::Object& counts = summary["counts"].asObject();
  const base::json::Object& meta = report["meta"].asObject();
  EXPECT_EQ(counts.size(), meta.size());
  for (const auto& [name, value] : meta) {
    ASSERT_TRUE(counts.contains(name)) << name;
    EXPECT_EQ(counts.at(name).asNumber().integer, value.asNumber().integer) << name;
  }
  EXPECT_EQ(meta.at("input_size").asNumber().integer, 61);
  EXPECT_NE(done.err.find("Output files of size 50 elements"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("Report summary:"), std::string::npos) << done.err;
}

TEST_F(ScriptE2E, DownloadJsonOfARunThatGaveUp) {
  SandboxProcess sandbox("tok_SANDBOX_1", {"--fail-rate", "1", "--fail-status", "502"});
  ProcessResult failed =
      run({"--baseUrl", sandbox.url(), "-t", sandbox.token(), "--retry-interval", "1ms", "-s",
           "people", "download", "--json", "-o", "out.json", "-r", "report.json", "codes.txt"});
  EXPECT_EQ(failed.status, 1);
  base::json::Object summary = members(failed.out);
  ASSERT_FALSE(summary.empty()) << failed.out;
  EXPECT_FALSE(summary["complete"].asBool());
  // The report of the codes settled (none) is written all the same, and says it is incomplete.
  EXPECT_EQ(summary["report"].asString(), "report.json");
  EXPECT_NE(read("report.json").find("\"complete\": false"), std::string::npos);
  EXPECT_EQ(summary["retry_list"].asString(), "report.json.retry.txt");
  EXPECT_EQ(summary["keys_left"].asNumber().integer, 60);
  EXPECT_NE(summary["error"].asString().find("could not look up 60 tax codes"), std::string::npos);
  EXPECT_NE(failed.err.find("could not look up 60 tax codes"), std::string::npos) << failed.err;
}

TEST_F(ScriptE2E, TokenFromAFileOrStandardInput) {
  SandboxProcess sandbox;
  { std::ofstream(dir_ / "token") << sandbox.token() << "\n"; }
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"--token-file", {"--token-file", "token"}, {}, ""},
      {"KTOKEN_FILE", {}, {{"KTOKEN_FILE", "token"}}, ""},
      {"standard input", {"--token-file", "-"}, {}, sandbox.token() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"--baseUrl", sandbox.url()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    words.push_back("ping");
    ProcessResult pinged = run(words, c.env, c.input);
    EXPECT_EQ(pinged.status, 0) << pinged.err;
    EXPECT_EQ(pinged.err, "Successfully pinged Kavro servers.\nEverything is fine.\n");
  }
}

TEST_F(ScriptE2E, DebugTracesEachRequestWithTheTokenMasked) {
  SandboxProcess sandbox;
  for (const char* level : {"1", "2"}) {
    SCOPED_TRACE(level);
    ProcessResult traced = run({"--baseUrl", sandbox.url(), "-s", "people", "download", "-o",
                                "out.json", "-r", "report.json", "codes.txt"},
                               {{"KTOKEN", sandbox.token()}, {"KAVRO_DEBUG", level}});
    ASSERT_EQ(traced.status, 0) << traced.err;
    // 60 distinct codes: two lookups.
    size_t lines = 0;
    for (size_t at = traced.err.find("debug: POST " + sandbox.url() + "/v2/people status=200");
         at != std::string::npos; at = traced.err.find("debug: POST", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 2u) << traced.err;
    EXPECT_EQ(traced.err.find(sandbox.token()), std::string::npos) << traced.err;
    EXPECT_EQ(traced.err.find("token=tok_SA****") != std::string::npos, level[0] == '2')
        << traced.err;
  }
  ProcessResult hidden =
      run({"--baseUrl", sandbox.url(), "--debug", "ping"}, {{"KTOKEN", sandbox.token()}});
  EXPECT_NE(hidden.err.find("debug: GET " + sandbox.url() +
                            "/v2/people?limit=0&token=tok_SA**** "
                            "status=200"),
            std::string::npos)
      << hidden.err;
}

}  // namespace
}  // namespace kavro::testing
