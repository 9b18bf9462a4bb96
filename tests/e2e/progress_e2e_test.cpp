// The progress bar of an upload as a user sees it on a terminal: `script` gives the binary a
// terminal and records what was drawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/files.hpp"
#include "support/process.hpp"
#include "support/sandbox_process.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::testing {
namespace {

std::string inlineCell(const std::string& text) {
  return "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

TEST(ProgressOnATerminal, EndsFullWithItsRateAndLogLinesClearOfIt) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give a terminal";
  SandboxProcess sandbox;
  ASSERT_FALSE(sandbox.url().empty()) << "the sandbox did not start";
  kavro::test::TempDir dir;

  // Four columns: a bar advanced per row but sized in cells stopped at a quarter.
  kavro::test::XlsxBuilder book;
  std::string sheet = "<row>" + inlineCell("kavroId") + inlineCell("a") + inlineCell("b") +
                      inlineCell("c") + "</row>";
  for (int i = 0; i < 40; ++i) {
    sheet += "<row>" + inlineCell("RSSMRA80A01H5" + std::to_string(100 + i) + "U") +
             inlineCell("x") + inlineCell("y") + inlineCell("z") + "</row>";
  }
  sheet += "<row>" + inlineCell("SHORTROW") + "</row>";  // a log line while the bar is drawn
  book.sheets = {sheet};
  book.Write(dir.Path("people.xlsx"));
  std::string csv = "kavroId,a,b,c\n";
  for (int i = 0; i < 40; ++i) csv += "IT" + std::to_string(1000 + i) + ",x,y,z\n";
  csv += ",no,key,here\n";
  std::size_t written = 0;
  ASSERT_FALSE(base::WriteFile(dir.Path("companies.csv"), csv, written));

  struct Case {
    std::string words;
    std::string rate;
    std::string done;  // the counts of the last bar
  };
  const std::vector<Case> cases = {
      {"people upload -c demo-people --append '" + dir.Path("people.xlsx") + "'", "rows/s",
       "42 / 42"},
      {"company upload -c demo-companies --append '" + dir.Path("companies.csv") + "'", "B/s",
       std::to_string(csv.size()) + " B / " + std::to_string(csv.size()) + " B"},
  };
  for (const Case& c : cases) {
    const std::string command = std::string("'") + KAVRO_BIN + "' --baseUrl " + sandbox.url() +
                                " -t " + sandbox.token() + " " + c.words + " -r '" +
                                dir.Path("report.json") + "'";
    ProcessResult run = RunProcess("/usr/bin/script", {"-qec", command, "/dev/null"},
                                   {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}, {"SHELL", "/bin/sh"}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Full when done: the total counts what the reader goes through.
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex(c.done + " \\[=+\\] 100\\.00% [0-9.]+ [KMG]?i?" +
                                              c.rate + ", done in [0-9]+s\x1b\\[K\r?\n")))
        << c.words << "\n"
        << run.out;
    // Log lines (the header decision, the refused row) start on a cleared line, and the bar
    // comes back below them; or, held until the upload takes the chunk they precede, they come
    // after the finished bar, on lines of their own.
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex("(\r\x1b\\[K|done in [0-9]+s\x1b\\[K\r?\n)"
                                              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} [^\n]*\n"
                                              "(\r[0-9.]+ [KMG]?i?B? ?/ [0-9.]+|[0-9]{4}/)")))
        << c.words << "\n"
        << run.out;
  }
}

// Regression: the download's bar counted input bytes, was nearly full long before the lookups
// were, and said "done" when the reading ended. It counts codes looked up against codes read.
TEST(ProgressOnATerminal, DownloadCountsCodesAndIsDoneWithTheLastLookup) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give a terminal";
  SandboxProcess sandbox("tok_SANDBOX_1", {"--latency", "300ms"});
  ASSERT_FALSE(sandbox.url().empty()) << "the sandbox did not start";
  kavro::test::TempDir dir;
  std::string codes;
  for (int i = 0; i < 230; ++i) codes += "RSSMRA" + std::to_string(100 + i) + "A01H501U\n";
  codes += "RSSMRA100A01H501U\n";  // a repeat is read, never looked up
  std::size_t written = 0;
  ASSERT_FALSE(base::WriteFile(dir.Path("codes.txt"), codes, written));
  const std::string command =
      std::string("'") + KAVRO_BIN + "' --baseUrl " + sandbox.url() + " -t " + sandbox.token() +
      " --pb-refresh-rate 100ms people download -o '" + dir.Path("out.json") + "' -r '" +
      dir.Path("report.json") + "' '" + dir.Path("codes.txt") + "'";
  ProcessResult run = RunProcess("/usr/bin/script", {"-qec", command, "/dev/null"},
                                 {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}, {"SHELL", "/bin/sh"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Five batches over four workers, each lookup slow: the bar is seen short of full, then full
  // with "done" once, as its last state.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\r(0|50|100|150|200) / ~?230 codes \\[")))
      << run.out;
  const std::regex done("230 / 230 codes \\[=+\\] 100\\.00% [0-9.]+ codes/s, done in [0-9]+s");
  std::smatch last;
  ASSERT_TRUE(std::regex_search(run.out, last, done)) << run.out;
  EXPECT_EQ(run.out.find("done in", static_cast<size_t>(last.position() + last.length())),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find(" B/s"), std::string::npos) << run.out;  // no byte bar any more
}

}  // namespace
}  // namespace kavro::testing
