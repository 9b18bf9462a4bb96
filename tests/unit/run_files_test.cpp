// A run's input, output (or its pages) and report are told apart by the files they name, so
// that no run writes one over another.
#include "common/output/run_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/xlsx_builder.hpp"

namespace kavro::common {
namespace {

namespace fs = std::filesystem;

// Works inside a fresh directory, so the cases can spell paths relative to it.
class RunFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.Path(""));
    std::ofstream("in.csv") << "kavroId\nA\n";
    std::ofstream("out.json") << "{}";
    std::ofstream("out.0.json") << "{}";
    fs::create_directory("sub");
    fs::create_symlink("out.json", "link.json");
    fs::create_hard_link("in.csv", "hard.csv");
  }
  void TearDown() override { fs::current_path(previous_); }

  kavro::test::TempDir dir_;
  fs::path previous_;
};

TEST_F(RunFiles, RefusesFilesThatWouldOverwriteEachOther) {
  const std::string here = fs::current_path().string();
  struct Case {
    std::string input;
    std::optional<std::string> output;  // none: a command without one (upload)
    std::int64_t pageSize;
    std::string report;
    std::string error;  // "" when the run may go on
  };
  const std::vector<Case> cases = {
      {"in.csv", "out.json", 0, "report.json", ""},
      {"in.csv", std::nullopt, 0, "report.json", ""},
      {"in.csv", "out.json", 0, "out.json",
       "the report file out.json and the output file out.json would overwrite each other"},
      // Spelled differently, and not there yet.
      {"in.csv", "new.json", 0, "sub/../new.json",
       "the report file sub/../new.json and the output file new.json would overwrite each other"},
      {"in.csv", here + "/new.json", 0, "./new.json",
       "the report file ./new.json and the output file " + here +
           "/new.json would overwrite each other"},
      {"in.csv", "out.json", 0, "link.json",
       "the report file link.json and the output file out.json would overwrite each other"},
      {"in.csv", "in.csv", 0, "report.json",
       "the output file in.csv would overwrite the input file in.csv"},
      {"in.csv", "out.json", 0, "hard.csv",
       "the report file hard.csv would overwrite the input file in.csv"},
      {"in.csv", std::nullopt, 0, "./in.csv",
       "the report file ./in.csv would overwrite the input file in.csv"},
      // Pages are "<base>.<n><ext>" beside the output path.
      {"in.csv", "out.json", 1000, "out.3.json",
       "the report file out.3.json and the output file out.json would overwrite each other"},
      {"out.0.json", "out.json", 5, "report.json",
       "the output file out.json would overwrite the input file out.0.json"},
      {"in.csv", "out.json", 0, "out.3.json", ""},
      {"in.csv", "out.json", 1000, "out.x.json", ""},
      {"in.csv", "out.json", 1000, "sub/out.3.json", ""},
  };
  for (const Case& c : cases) {
    const std::string* output = c.output ? &*c.output : nullptr;
    base::Error err = CheckRunFiles(c.input, output, c.pageSize, c.report);
    EXPECT_EQ(err.text(), c.error) << c.input << " " << c.output.value_or("-") << " " << c.report;
    EXPECT_EQ(err.ok(), c.error.empty());
  }
}

// The re-run an incomplete run suggests, fed its own list with the same report, would replace
// the list while reading it and remove it once done.
TEST_F(RunFiles, RefusesARetryListThatIsTheInputOrAnOutput) {
  std::ofstream("rep.json.retry.txt") << "A\n";
  struct Case {
    std::string input;
    std::optional<std::string> output;
    std::string retry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rep.json.retry.txt", "out.json", "rep.json.retry.txt",
       "the retry list rep.json.retry.txt would overwrite the input file rep.json.retry.txt: "
       "give another --report"},
      {"./rep.json.retry.txt", std::nullopt, "sub/../rep.json.retry.txt",
       "the retry list sub/../rep.json.retry.txt would overwrite the input file "
       "./rep.json.retry.txt: give another --report"},
      {"in.csv", "rep.json.retry.txt", "rep.json.retry.txt",
       "the retry list rep.json.retry.txt and the output file rep.json.retry.txt would overwrite "
       "each other"},
      {"rep.json.retry.txt", "out.json", "other.json.retry.txt", ""},
      {"in.csv", "out.json", "rep.json.retry.txt", ""},
  };
  for (const Case& c : cases) {
    const std::string* output = c.output ? &*c.output : nullptr;
    base::Error err = CheckRunFiles(c.input, output, 0, "report.json", c.retry);
    EXPECT_EQ(err.text(), c.error) << c.input << " " << c.retry;
  }
}

}  // namespace
}  // namespace kavro::common
