// The built binary uploads into the built sandbox, once per collection type: a text file into a
// company collection and a workbook into a person collection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/files.hpp"
#include "base/http.hpp"
#include "support/process.hpp"
#include "support/sandbox_process.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::testing {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own sandbox process and temporary directory; the tmp subdirectory is the
// binary's TMPDIR, so a test can end by checking that the binary left no temporary file behind.
class UploadE2E : public ::testing::Test {
 protected:
  SandboxProcess sandbox;
  kavro::test::TempDir dir;

  void SetUp() override {
    // Every test talks to the sandbox, so one that failed to start stops the test here rather than
    // in each command.
    ASSERT_FALSE(sandbox.url().empty()) << "the sandbox did not start";
    // Created before any run, since the binary is pointed at it through TMPDIR.
    std::filesystem::create_directory(dir.Path("tmp"));
  }

  ProcessResult kavro(std::vector<std::string> words, const std::string& input = "") {
    // Base URL and token come first on every command line, so each run targets this test's
    // sandbox.
    words.insert(words.begin(), {"--baseUrl", sandbox.url(), "-t", sandbox.token()});
    // KTOKEN and KAVRO_API_URL are set empty so that values in the caller's environment cannot
    // change which service or token a run uses; `input` becomes the binary's standard input.
    return RunKavro(words, {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}, {"TMPDIR", dir.Path("tmp")}},
                    input);
  }
};

TEST_F(UploadE2E, CompanyCsvIntoANewVersion) {
  std::size_t written = 0;
  // Four data lines: one valid key, one invalid key, a repeat of ACME-1 and BETA_2; the summary
  // counts three valid lines, but only two distinct keys reach the service.
  ASSERT_FALSE(base::WriteFile(dir.Path("in.csv"),
                               "kavroId,name,city\nACME-1,Acme,\"Rome, IT\"\nnot valid!,x,y\n"
                               "ACME-1,again,z\nBETA_2, Beta,Milan\n",
                               written));
  // demo-companies lists 4 new, 3 enabled and active, 2 enabled. With 4 enabled as well, the
  // new version 5 has three enabled ones beside it, so the oldest, 2, goes after a "y".
  ASSERT_EQ(kavro({"-s", "company", "change-version-status", "-c", "demo-companies", "-v", "4",
                   "--status", "enabled"})
                .status,
            0);
  // With no version flag the upload makes a new version, and the "y" on standard input answers the
  // prompt to delete the oldest enabled one.
  ProcessResult run = kavro({"company", "upload", "-c", "demo-companies", "-r",
                             dir.Path("report.json"), dir.Path("in.csv")},
                            "y\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The prompt lists the version to delete, 2, after a tab on its own line.
  EXPECT_NE(run.out.find("\t2\nAre you sure you want to delete these collections? [y/n]: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("Deleting version  2\n"), std::string::npos);
  EXPECT_NE(run.err.find("Report file will be saved at " + dir.Path("report.json")),
            std::string::npos);
  // The summary counts one invalid line, one duplicate and three valid lines, the repeated ACME-1
  // among the valid ones.
  EXPECT_NE(run.out.find("       invalid:            1\n     duplicate:            1\n"
                         "         valid:            3\n"),
            std::string::npos)
      << run.out;
  // The single error is the invalid key.
  EXPECT_NE(run.out.find("There were 1 errors!"), std::string::npos);
  std::string report = readFile(dir.Path("report.json"));
  EXPECT_NE(report.find(R"("not valid!": "invalid")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("BETA_2": "valid")"), std::string::npos);

  // Version 5 holds two keys: ACME-1 once and BETA_2.
  ProcessResult count = kavro({"-s", "company", "count", "-c", "demo-companies", "-v", "5"});
  EXPECT_EQ(count.err, "2\n");
  ProcessResult listed = kavro({"-s", "company", "list-versions", "-c", "demo-companies"});
  // Version 5 is listed as enabled, the escape sequence ending its colour, and version 2 no longer
  // appears.
  EXPECT_NE(listed.out.find("(enabled)\x1b[0m   5"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("   2\n"), std::string::npos) << listed.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("tmp")));
}

// A dry run asks the service only whether the collection exists, whatever the version flags
// say, and leaves the report a real run would write.
TEST_F(UploadE2E, DryRunChangesNothingOnTheService) {
  std::size_t written = 0;
  ASSERT_FALSE(base::WriteFile(
      dir.Path("in.csv"), "kavroId,name\nACME-1,Acme\nnot valid!,x\nACME-1,again\nBETA_2,Beta\n",
      written));
  // Reads the sandbox's own request counter by parsing the number after the "requests" member of
  // its stats answer.
  auto requestsSoFar = [this] {
    base::http::Client client(10 * base::kSecond);
    base::http::Request request;
    request.method = "GET";
    request.url = sandbox.url() + "/_sandbox/stats";
    base::http::Response response;
    EXPECT_FALSE(client.Do(request, response));
    const std::string key = "\"requests\":";
    return std::stoul(response.body.substr(response.body.find(key) + key.size()));
  };
  // The full version list taken before the dry runs is compared with the one taken after them, to
  // show that none of them changed a version.
  const std::string versions =
      kavro({"-s", "company", "list-versions", "-a", "-c", "demo-companies"}).out;
  // With no flag, with --append and with an explicit version, a dry run must still cost exactly
  // one request to the service.
  const std::vector<std::vector<std::string>> flagSets = {{}, {"--append"}, {"--version-id", "3"}};
  for (const std::vector<std::string>& flags : flagSets) {
    std::vector<std::string> words = {
        "company", "upload", "--dry-run", "-c", "demo-companies", "-r", dir.Path("report.json")};
    words.insert(words.end(), flags.begin(), flags.end());
    words.push_back(dir.Path("in.csv"));
    const unsigned long before = requestsSoFar();
    ProcessResult run = kavro(words);
    const unsigned long after = requestsSoFar();
    const std::string what = flags.empty() ? "no version flag" : flags.front();
    ASSERT_EQ(run.status, 0) << what << run.out << run.err;
    EXPECT_EQ(after - before, 1u) << what;  // the collection check alone
    EXPECT_NE(run.out.find("    input_size:            4\n       invalid:            0\n"
                           "     duplicate:            1\n         valid:            3\n"),
              std::string::npos)
        << what << run.out;
    std::string report = readFile(dir.Path("report.json"));
    EXPECT_NE(report.find(R"("BETA_2": "valid")"), std::string::npos) << what << report;
    // Removed so that the next flag set's check sees only the report its own run wrote.
    std::filesystem::remove(dir.Path("report.json"));
  }
  EXPECT_EQ(kavro({"-s", "company", "list-versions", "-a", "-c", "demo-companies"}).out, versions);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("tmp")));
}

// Regression: a tab-separated file passed --dry-run with its header line counted as a key.
// A file surely meant for another separator or line end fails the dry run, naming what was
// seen; an upload warns once and goes on.
TEST_F(UploadE2E, DryRunRefusesAFileMeantForAnotherSeparatorOrLineEnd) {
  // Each content is paired with text that the error must contain: tab-separated,
  // semicolon-separated, and lines ended by a carriage return alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kavroId\tname\nACME-1\tAcme\n", "this looks like a tab-separated file"},
      {"kavroId;name\nACME-1;Acme\n", "this looks like a semicolon-separated file"},
      {"kavroId,name\rACME-1,Acme\rBETA_2,Beta\r", "carriage return alone"},
  };
  for (const auto& [content, reason] : cases) {
    std::size_t written = 0;
    ASSERT_FALSE(base::WriteFile(dir.Path("in.csv"), content, written));
    ProcessResult run = kavro({"company", "upload", "--dry-run", "-c", "demo-companies", "-r",
                               dir.Path("report.json"), dir.Path("in.csv")});
    EXPECT_EQ(run.status, 1) << reason;
    EXPECT_NE(run.out.find("ERROR:\n " + dir.Path("in.csv") + ": "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(reason), std::string::npos) << run.out;
    // A dry run that refuses the file writes no report.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("report.json"))) << reason;
  }
  // in.csv still holds the last case, the file whose lines end with a bare carriage return; a real
  // upload accepts it.
  ProcessResult run = kavro({"company", "upload", "--append", "-c", "demo-companies", "-r",
                             dir.Path("report.json"), dir.Path("in.csv")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string warning = "WARNING: " + dir.Path("in.csv") + ": its lines end with a carriage";
  ASSERT_NE(run.err.find(warning), std::string::npos) << run.err;
  // Searching again from just past the first match proves that the warning is printed only once.
  EXPECT_EQ(run.err.find(warning, run.err.find(warning) + 1), std::string::npos) << run.err;
}

TEST_F(UploadE2E, PeopleWorkbookAppended) {
  kavro::test::XlsxBuilder book;
  // One header row and three data rows built from inline strings; the note column mixes a number
  // cell with a string that holds a comma.
  book.sheets = {
      "<row><c t=\"inlineStr\"><is><t>kavroId</t></is></c><c t=\"inlineStr\"><is><t>note</t>"
      "</is></c></row>"
      "<row><c t=\"inlineStr\"><is><t>RSSMRA80A01H501U</t></is></c><c><v>42</v></c></row>"
      "<row><c t=\"inlineStr\"><is><t>SHORT</t></is></c><c><v>1</v></c></row>"
      "<row><c t=\"inlineStr\"><is><t>VRDGPP75B02F205X</t></is></c><c t=\"inlineStr\"><is>"
      "<t>a, b</t></is></c></row>"};
  book.Write(dir.Path("people.xlsx"));
  ProcessResult run = kavro({"-s", "people", "upload", "-c", "demo-people", "--append", "-r",
                             dir.Path("report.json"), dir.Path("people.xlsx")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // --append writes into the existing version, which the run names as 2.
  EXPECT_NE(run.err.find("Using custom data version:  2\n"), std::string::npos) << run.err;
  // Only SHORT is refused, for its length; both 16-character codes are accepted.
  EXPECT_EQ(run.out, "\nThere were 1 errors!\n         SHORT: a tax code has 16 characters\n");
  ProcessResult count = kavro({"-s", "people", "count", "-c", "demo-people", "-v", "2"});
  // Version 2 ends with the two accepted tax codes.
  EXPECT_EQ(count.err, "2\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("tmp")));
}

}  // namespace
}  // namespace kavro::testing
