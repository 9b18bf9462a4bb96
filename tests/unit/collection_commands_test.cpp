/*
 * Tests five collection commands (status, version listing, version count, active-version change
 * and version-status change) against a fake HTTP service, checking each run's exit code, standard
 * output, standard error and the request the service received. The fixture's fields are the
 * arguments the commands read, and each helper builds those arguments inside its lambda, so a test
 * sets fields and then calls the helper. SetUp points the global options at the fake service
 * before building `conf` from them; tests that need another address change `conf.BaseUrl`
 * afterwards. A canned answer set with `service.Answer` serves the runs that follow it, and
 * `service.last()` shows what was sent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "collection/commands.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/json_text.hpp"
#include "support/run_command.hpp"

namespace kavro::common {
namespace {

using collection::ExecuteChangeActiveVersion;
using collection::ExecuteChangeVersionStatus;
using collection::ExecuteListVersions;
using collection::ExecuteStatus;
using collection::ExecuteVersionCount;
using kavro::testing::CannedAnswer;
using kavro::testing::CanonicalJson;
using kavro::testing::CommandRun;
using kavro::testing::FakeService;
using kavro::testing::RunCommand;

// Preamble written to standard error unless `global.silent` is set; the token shows only its first
// characters, and the failure tests check that the full token never appears in what is printed.
constexpr const char* kHeader = "Client version: 0.3.3\nUsing API token: tok_SE****\n\n";
// Message every command here prints for a 404 answer, whether on standard output or standard
// error.
constexpr const char* kNoPortfolio = "The specified portfolio does not exist\n";

// The option storage of the five commands and the service they talk to.
class CollectionCommands : public ::testing::Test {
 protected:
  // Fake server; its URL becomes the base address in SetUp, and it answers with whatever was last
  // given to Answer.
  FakeService service;
  // Shared options; `silent` drops the preamble and, for count, shortens the output to the bare
  // figure.
  kavro::testing::GlobalOptions global;
  std::string portfolio = "alpha";
  std::string version = "7";
  std::string status = "deleted";
  // Read only by listVersions; set to true, it lists deleted versions too.
  bool allVersions = false;
  bool json = false;
  // Built once in SetUp from `global.args`; later changes to `global` do not reach it, but direct
  // changes to its fields do.
  KAConf conf;

  void SetUp() override {
    // Must come before DefaultConfig so the configuration takes the fake service's address.
    global.baseUrl = service.url();
    conf = DefaultConfig(global.args);
  }

  // The trailing underscore keeps this helper apart from the `status` field.
  CommandRun status_() {
    // The lambda captures by reference and builds StatusArgs at call time, so field changes made
    // just before the call are used.
    return RunCommand([&](const base::RunContext& run) {
      return ExecuteStatus(conf, StatusArgs{{global.args}, portfolio, json}, "company", run);
    });
  }
  /// `noColor`: the run's surroundings ask for plain text.
  CommandRun listVersions(bool noColor = false) {
    // Handed to RunCommand so the command sees the requested colour setting.
    base::Surroundings surroundings;
    surroundings.noColor = noColor;
    return RunCommand(
        [&](const base::RunContext& run) {
          return ExecuteListVersions(
              conf, ListVersionsArgs{{global.args}, portfolio, allVersions, json}, "company", run);
        },
        surroundings);
  }
  CommandRun count() {
    return RunCommand([&](const base::RunContext& run) {
      // Count is the only command here that passes "person"; CountWritesToStandardError checks it
      // reaches the query as `type=person`.
      return ExecuteVersionCount(conf, VersionCountArgs{{global.args}, portfolio, version, json},
                                 "person", run);
    });
  }
  // One of the three queries by its command line's words.
  CommandRun runCommand(const std::string& command) {
    // Set before dispatch so "list-versions -a" includes deleted versions and every other command
    // string resets it; any string other than "status" or "count" lists versions.
    allVersions = command == "list-versions -a";
    if (command == "status") return status_();
    if (command == "count") return count();
    return listVersions();
  }
  CommandRun changeActive() {
    return RunCommand([&](const base::RunContext& run) {
      return ExecuteChangeActiveVersion(
          conf, ChangeActiveVersionArgs{{global.args}, portfolio, version}, "company", run);
    });
  }
  CommandRun changeStatus() {
    return RunCommand([&](const base::RunContext& run) {
      return ExecuteChangeVersionStatus(
          conf, ChangeVersionStatusArgs{{global.args}, portfolio, version, status}, "company", run);
    });
  }
};

// Only the first of two items is printed, with the status value padded by 28 spaces; the request
// carries the full token and the type in its query.
TEST_F(CollectionCommands, StatusShowsTheFirstItemOnly) {
  service.Answer({200,
                  R"({"items":[{"status":"SYNC","totalItems":0,"lag":0},{"status":"QUEUED"}]})",
                  "application/json",
                  {}});
  CommandRun run = status_();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, kHeader);
  EXPECT_EQ(run.out, "Collection: alpha\n\tStatus:     " + std::string(28, ' ') + "SYNC\n\n");
  EXPECT_EQ(service.last().target(),
            "/v2/customdata/alpha/progress?token=tok_SECRET_123&type=company");
}

// With silent set and an empty item list, both streams stay empty.
TEST_F(CollectionCommands, StatusWithoutItemsPrintsNothing) {
  service.Answer({200, R"({"items":[]})", "application/json", {}});
  global.silent = true;
  CommandRun run = status_();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// A failed status call keeps standard output empty and ends standard error with the 404 message
// after a report that includes the status code.
TEST_F(CollectionCommands, StatusFailurePrintsTheReportThenTheErrorOnStandardError) {
  service.Answer({404, "{}", "application/json", {}});
  CommandRun run = status_();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("\t Status code: 404\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with(kNoPortfolio)) << run.err;
}

// Status words are coloured and padded so the version starts after 12 columns: "(new)" gets 7
// spaces, "(enabled)" 3, "(processing!)" at 13 characters none. Hiding and colouring match
// "deleted" case-sensitively, so "Deleted" stays listed, uncoloured apart from the reset code. The
// active version is marked with "*".
TEST_F(CollectionCommands, ListVersionsColoursAndHidesDeleted) {
  service.Answer(
      {200,
       R"({"item":{"id":"alpha","label":"Alpha","versions":[)"
       R"({"version":"9","status":"new"},{"version":"8","status":"enabled","active":true},)"
       R"({"version":"7","status":"deleted"},{"version":"6","status":"Deleted"},)"
       R"({"version":"5","status":"processing!"}]}})",
       "application/json",
       {}});
  std::string versions =
      "  \x1b[36m(new)\x1b[0m       9\n"
      "* \x1b[33m(enabled)\x1b[0m   8\n";
  std::string deleted = "  \x1b[31m(deleted)\x1b[0m   7\n";
  std::string rest =
      "  (Deleted)\x1b[0m   6\n"
      "  (processing!)\x1b[0m5\n";
  CommandRun run = listVersions();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            "Collection: Alpha (alpha)\nList of non-deleted versions:\n" + versions + rest);
  // The same answer serves the second run; with allVersions the deleted version appears in its
  // original place and the title changes.
  allVersions = true;
  run = listVersions();
  EXPECT_EQ(run.out, "Collection: Alpha (alpha)\nList of versions: \n" + versions + deleted + rest);
}

// The same two versions are expected with and without escape codes, depending only on the
// surroundings' noColor flag.
TEST_F(CollectionCommands, ListVersionsIsPlainWhenTheSurroundingsAskForNoColour) {
  const std::string answer =
      R"({"item":{"id":"alpha","label":"Alpha","versions":[)"
      R"({"version":"9","status":"new"},{"version":"8","status":"enabled","active":true}]}})";
  const std::string title = "Collection: Alpha (alpha)\nList of non-deleted versions:\n";
  struct Case {
    bool noColor;
    std::string versions;
  };
  const Case cases[] = {
      {true, "  (new)       9\n* (enabled)   8\n"},
      {false, "  \x1b[36m(new)\x1b[0m       9\n* \x1b[33m(enabled)\x1b[0m   8\n"},
  };
  for (const Case& c : cases) {
    // The answer is set again for each case before the run.
    service.Answer({200, answer, "application/json", {}});
    CommandRun run = listVersions(c.noColor);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, title + c.versions) << "NO_COLOR=" << c.noColor;
  }
}

// A 401 while listing ends standard error with a date-and-time-prefixed log line and leaves
// standard output empty.
TEST_F(CollectionCommands, ListVersionsFailureIsAFatalLogLine) {
  service.Answer({401, "{}", "application/json", {}});
  CommandRun run = listVersions();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  std::regex fatalLine(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} The token you're using is not authorized to use "
      "this command\n$");
  EXPECT_TRUE(std::regex_search(run.err, fatalLine)) << run.err;
}

// Count prints its report on standard error, not standard output; the version goes into the query
// after token and type.
TEST_F(CollectionCommands, CountWritesToStandardError) {
  service.Answer({200, R"({"item":{"id":"alpha","version":"7","count":1250}})", "", {}});
  CommandRun run = count();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            std::string(kHeader) + "Custom data collection: alpha\nVersion: 7\nCount:\t1250\n");
  EXPECT_EQ(service.last().query, "token=tok_SECRET_123&type=person&version=7");
  // Silent mode drops the preamble and labels, leaving just the figure.
  global.silent = true;
  run = count();
  EXPECT_EQ(run.err, "1250\n");
}

// Count reports failures on standard output: a count given as a string gives "Bad Request", and
// 401 and 500 give their own messages.
TEST_F(CollectionCommands, CountFailuresGoToStandardOutput) {
  struct Case {
    CannedAnswer answer;
    const char* message;
  } cases[] = {
      {{200, R"({"item":{"count":"many"}})", "", {}}, "Bad Request\n"},
      {{401, "", "", {}}, "The token you're using is not authorized to use this command\n"},
      {{500, "", "", {}}, "Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    service.Answer(c.answer);
    CommandRun run = count();
    EXPECT_EQ(run.exitCode, 1) << c.message;
    EXPECT_EQ(run.out, c.message);
  }
}

// A name with a space is percent-encoded in the PUT path but printed as typed in the success line;
// type and version travel as a form body.
TEST_F(CollectionCommands, ChangeActiveVersionReportsOneLine) {
  global.silent = true;
  portfolio = "Alpha Beta";
  CommandRun run = changeActive();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Successfully changed the active version of collection Alpha Beta to 7\n");
  auto request = service.last();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, "/v2/customdata/Alpha%20Beta");
  EXPECT_EQ(request.body, "type=company&version=7");
}

// The status goes into the body exactly as typed, in upper case here, and is echoed the same way.
TEST_F(CollectionCommands, ChangeVersionStatusSendsTheStatusAsTyped) {
  status = "ENABLED";
  CommandRun run = changeStatus();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, kHeader);
  EXPECT_EQ(run.out,
            "Successfully changed the status of version 7 of collection alpha to ENABLED\n");
  EXPECT_EQ(service.last().body, "type=company&versionStatus=ENABLED");
}

TEST_F(CollectionCommands, ChangeCommandsPrintFailuresOnStandardOutput) {
  service.Answer({404, "", "", {}});
  // Both commands run against the same 404 answer before any check; each puts the message on
  // standard output and the "API Error:" report on standard error.
  for (CommandRun run : {changeActive(), changeStatus()}) {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, kNoPortfolio);
    EXPECT_NE(run.err.find("API Error:\n"), std::string::npos);
  }
}

TEST_F(CollectionCommands, TransportFailureShowsTheMaskedAddress) {
  // A port nothing listens on makes the request fail before any answer comes back.
  conf.BaseUrl = "http://127.0.0.1:" + std::to_string(kavro::testing::ClosedPort());
  CommandRun run = changeStatus();
  EXPECT_EQ(run.exitCode, 1);
  // The transport message names the method and the full address with the token masked.
  EXPECT_TRUE(run.out.starts_with("Put \"" + conf.BaseUrl +
                                  "/v2/customdata/alpha/versions/7?token=tok_SE****\": "))
      << run.out;
  EXPECT_EQ(run.out.find("SECRET"), std::string::npos);
}

TEST_F(CollectionCommands, ChangeThatCannotBeFormedIsAFatalLogLine) {
  // An address that cannot be parsed makes both change commands fail while forming the request, as
  // a log line on standard error.
  conf.BaseUrl = "http://[broken";
  for (CommandRun run : {changeActive(), changeStatus()}) {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(
        std::regex_search(run.err, std::regex(" parse \"http://\\[broken/v2/customdata/"
                                              "alpha[^\"]*\\?token=tok_SE\\*\\*\\*\\*\": ")))
        << run.err;
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos);
  }
}

// With --json each query prints one JSON document on standard output, compared after
// canonicalizing so key order and spacing do not matter. Answer keys come out in snake_case, a
// missing item becomes null, and missing versions give an empty list, an empty type and a null
// active version.
TEST_F(CollectionCommands, JsonIsTheOneDocumentOnStandardOutput) {
  struct Case {
    const char* name;
    const char* command;  ///< "status", "list-versions", "list-versions -a" or "count"
    std::string answer;
    std::string document;  ///< as JSON text, compared once parsed
  };
  const std::string versions =
      R"({"item":{"id":"alpha","label":"Alpha","type":"company","versions":[)"
      R"({"version":"9","status":"new"},{"version":"8","status":"enabled","active":true},)"
      R"({"version":"7","status":"deleted"}]}})";
  const std::vector<Case> cases = {
      {"status: the first item, dates as written with their offset", "status",
       R"({"items":[{"status":"SYNC","totalItems":12,"lag":3,"type":"company",)"
       R"("uploadType":"full","started":"2024-03-07T09:05:02.5+01:00",)"
       R"("ended":"2024-03-07T10:00:00Z"},{"status":"QUEUED"}]})",
       R"({"collection":"alpha","status":{"ended":"2024-03-07T10:00:00Z","lag":3,)"
       R"("started":"2024-03-07T09:05:02.5+01:00","status":"SYNC","total_items":12,)"
       R"("type":"company","upload_type":"full"}})"},
      {"status: no item", "status", R"({"items":[]})", R"({"collection":"alpha","status":null})"},
      {"list-versions: deleted ones hidden", "list-versions", versions,
       R"({"active":"8","collection":{"id":"alpha","label":"Alpha","type":"company"},)"
       R"("versions":[{"active":false,"status":"new","version":"9"},)"
       R"({"active":true,"status":"enabled","version":"8"}]})"},
      {"list-versions --all-versions", "list-versions -a", versions,
       R"({"active":"8","collection":{"id":"alpha","label":"Alpha","type":"company"},)"
       R"("versions":[{"active":false,"status":"new","version":"9"},)"
       R"({"active":true,"status":"enabled","version":"8"},)"
       R"({"active":false,"status":"deleted","version":"7"}]})"},
      {"list-versions: none active, none at all", "list-versions",
       R"({"item":{"id":"alpha","label":"A \"quoted\" name"}})",
       R"({"active":null,"collection":{"id":"alpha","label":"A \"quoted\" name","type":""},)"
       R"("versions":[]})"},
      {"count: its figure on standard output", "count",
       R"({"item":{"id":"alpha","label":"Alpha","type":"person","version":"7","count":1250}})",
       R"({"collection":"alpha","count":1250,"label":"Alpha","type":"person","version":"7"})"},
  };
  // Set once for every case; runCommand picks the command and the version filter.
  json = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.Answer({200, c.answer, "application/json", {}});
    CommandRun run = runCommand(c.command);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The raw output is also streamed on failure to show what was printed.
    EXPECT_EQ(CanonicalJson(run.out), CanonicalJson(c.document)) << run.out;
    EXPECT_EQ(run.err, kHeader);  // the text forms are not printed beside it
  }
}

// In JSON mode a 404 leaves standard output empty and ends standard error with the message, for
// all three queries.
TEST_F(CollectionCommands, JsonFailuresLeaveStandardOutputEmpty) {
  struct Case {
    const char* name;
    const char* command;
    std::string ends;  ///< how standard error ends
  };
  const std::vector<Case> cases = {
      {"status", "status", kNoPortfolio},
      {"list-versions", "list-versions", kNoPortfolio},
      // Its error goes to standard output without --json.
      {"count", "count", kNoPortfolio},
  };
  json = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.Answer({404, "{}", "application/json", {}});
    CommandRun run = runCommand(c.command);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with(c.ends)) << run.err;
  }
}

}  // namespace
}  // namespace kavro::common
