// The built binary against the built sandbox: the connectivity check and the collection and
// version commands.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/sandbox_process.hpp"

namespace kavro::testing {
namespace {

// Each test gets a SandboxProcess of its own, built with the fixture, and runs the built binary
// against its URL.
class SandboxE2E : public ::testing::Test {
 protected:
  SandboxProcess sandbox;

  // An empty URL means the sandbox did not start; a fatal assertion in SetUp keeps the test body
  // from running commands against it.
  void SetUp() override { ASSERT_FALSE(sandbox.url().empty()) << "the sandbox did not start"; }

  // Prepends the sandbox's base URL and a token, the sandbox's own unless another is passed, so
  // each test states only the command words.
  ProcessResult kavro(std::vector<std::string> words, const std::string& token = "") {
    words.insert(words.begin(),
                 {"--baseUrl", sandbox.url(), "-t", token.empty() ? sandbox.token() : token});
    // KTOKEN and KAVRO_API_URL are emptied so the caller's environment does not feed a token or
    // base URL into the run.
    return RunKavro(words, {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}});
  }
};

TEST_F(SandboxE2E, PingAcceptsOnlyTheSandboxToken) {
  ProcessResult ok = kavro({"ping"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "Successfully pinged Kavro servers.\nEverything is fine.\n");
  // Any token other than the sandbox's is refused, which ping reports on standard error with
  // status 1.
  ProcessResult denied = kavro({"ping"}, "wrong-token");
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "Ops, something went wrong :(\n");
}

TEST_F(SandboxE2E, ListChangeAndCountVersions) {
  ProcessResult listed = kavro({"-s", "company", "list-versions", "-c", "demo-companies"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The listing is compared whole, ANSI color escapes included; the active version is the one
  // marked with "*".
  EXPECT_EQ(listed.out,
            "Collection: Demo companies (demo-companies)\nList of non-deleted versions:\n"
            "  \x1b[36m(new)\x1b[0m       4\n"
            "* \x1b[33m(enabled)\x1b[0m   3\n"
            "  \x1b[33m(enabled)\x1b[0m   2\n");

  // These steps change the sandbox: version 2 becomes active and version 4 is deleted, so the
  // listing after them shows both changes.
  ProcessResult activated =
      kavro({"-s", "company", "change-active-version", "-c", "demo-companies", "-v", "2"});
  EXPECT_EQ(activated.status, 0) << activated.out;
  ProcessResult deleted = kavro({"-s", "company", "change-version-status", "-c", "demo-companies",
                                 "-v", "4", "--status", "deleted"});
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  // With -a the listing also shows deleted versions, here 1 and 4, under a different heading.
  listed = kavro({"-s", "company", "list-versions", "-c", "demo-companies", "-a"});
  EXPECT_EQ(listed.out,
            "Collection: Demo companies (demo-companies)\nList of versions: \n"
            "  \x1b[31m(deleted)\x1b[0m   4\n"
            "  \x1b[33m(enabled)\x1b[0m   3\n"
            "* \x1b[33m(enabled)\x1b[0m   2\n"
            "  \x1b[31m(deleted)\x1b[0m   1\n");

  ProcessResult counted = kavro({"-s", "company", "count", "-c", "demo-companies", "-v", "3"});
  EXPECT_EQ(counted.status, 0);
  // The count goes to standard error, not standard output.
  EXPECT_EQ(counted.err, "1250\n");
}

TEST_F(SandboxE2E, StatusOfAPeopleCollection) {
  ProcessResult status = kavro({"-s", "people", "status", "-c", "demo-people"});
  EXPECT_EQ(status.status, 0) << status.err;
  // The status is printed in fixed-width columns, so spacing and the start time are compared
  // exactly.
  EXPECT_EQ(status.out,
            "Collection: demo-people\n"
            "\tStatus:                             MATCHING\n"
            "\tTotal:                                    42\n"
            "\tLag:                                       7\n"
            "\tStarted at:              10:00:00 8 Mar 2024\n\n");
}

TEST_F(SandboxE2E, FailuresOfTheCollectionCommands) {
  // A collection of the other type does not exist for this one.
  ProcessResult missing = kavro({"-s", "people", "count", "-c", "demo-companies", "-v", "3"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "The specified portfolio does not exist\n");
  // The status code detail goes to standard error while the one-line explanation goes to standard
  // output.
  EXPECT_NE(missing.err.find("\t Status code: 404\n"), std::string::npos);

  // A refused token on a command that changes the collection gives the authorization message on
  // standard output and status 1.
  ProcessResult denied =
      kavro({"-s", "company", "change-active-version", "-c", "demo-companies", "-v", "3"}, "bad");
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.out, "The token you're using is not authorized to use this command\n");
}

}  // namespace
}  // namespace kavro::testing
