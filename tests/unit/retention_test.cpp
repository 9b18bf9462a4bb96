// Version retention: which versions are deleted, what is asked and printed, and when the new
// version is enabled.
#include "common/upload/retention.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/run_command.hpp"

namespace kavro::common {
namespace {

using kavro::testing::CommandRun;
using kavro::testing::FakeService;
using kavro::testing::RunCommand;

// This question goes to standard output and is printed again for each answer that is neither yes
// nor no.
constexpr const char* kQuestion = "Are you sure you want to delete these collections? [y/n]: ";

// `out` is standard output before the child's result, which `check` appends. `exitCode` is nonzero
// only when input closes before an answer.
struct RetentionCase {
  const char* name;
  std::vector<KACustomDataVersion> versions;  // newest first
  std::string answers;                        // standard input
  bool force = false;
  bool silent = false;
  std::string out;
  std::string err;
  std::vector<std::string> changes;  // "version=status" in request order
  std::string result;                // what the child prints: "yes", "no", "error: ..."
  int exitCode = 0;
};

// Argument order differs from the struct's: KACustomDataVersion takes active first, then id, then
// status.
KACustomDataVersion v(const char* id, const char* status, bool active = false) {
  return {active, id, status};
}

class VersionRetention : public ::testing::Test {
 protected:
  FakeService service;
  kavro::testing::GlobalOptions global;

  // Runs EnableLatestVersion on c.versions with c.answers as standard input. It then compares exit
  // code, both streams and the PUT requests this case made.
  void check(const RetentionCase& c) {
    SCOPED_TRACE(c.name);
    global.baseUrl = service.url();
    global.silent = c.silent;
    // Requests left over from earlier cases on the same service are skipped by starting at
    // `before`.
    std::size_t before = service.requests().size();
    CommandRun run = RunCommand(
        [&](const base::RunContext& context) {
          KavroApiClient client = NewKavroApiClient(DefaultConfig(global.args), context.console,
                                                    "/v2/company", "company");
          // The versions are wrapped as the only collection, "alpha", with the list kept newest
          // first.
          KACustomDataResponse info{{"alpha", "Alpha", "company", c.versions}};
          bool enabled = false;
          base::Error err =
              EnableLatestVersion(context, client, global.args, c.force, info, "alpha", enabled);
          // Only an aborting error, such as closed input, fails the command and sets a nonzero
          // exit. Other errors are printed as "error: ..." with exit 0.
          if (err.aborts()) return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
          context.console.Out(err ? "error: " + err.text() : enabled ? "yes" : "no");
          return base::Outcome::Success();
        },
        {}, c.answers);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out + c.result);
    if (c.exitCode != 0) {
      // The fatal line says that nothing changed and how a run without a terminal goes on.
      EXPECT_NE(run.err.find(" EOF: no answer, nothing was changed (unattended runs: use "
                             "--force-delete to delete these versions without asking)\n"),
                std::string::npos)
          << run.err;
    } else if (c.result.starts_with("error")) {
      // Only the start of standard error is compared, since the failed request's own report
      // follows it.
      EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;  // the failed answer's report follows
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    std::vector<std::string> changes;
    std::vector<kavro::testing::RecordedRequest> requests = service.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      EXPECT_EQ(r.method, "PUT");
      // The version is the last path segment. The status is everything after "versionStatus=" (14
      // characters), so it must be the body's last field.
      std::string version = r.path.substr(r.path.rfind('/') + 1);
      std::string status = r.body.substr(r.body.find("versionStatus=") + 14);
      changes.push_back(version + "=" + status);
    }
    EXPECT_EQ(changes, c.changes);
  }
};

// Enabled versions beyond two are deleted, oldest first, before the new one is enabled. With 4, 3
// and 2 enabled, only 2 goes. With 5, 4, 3 and 2 enabled and 2 active, 2 is skipped, so 3 and 4 go
// and 5 and 2 remain.
TEST_F(VersionRetention, DeletesTheOldestSurplusEnabledVersions) {
  // Every PUT in this test succeeds, so only the rule picks what changes.
  service.Answer({200, R"({"error":false})", "application/json", {}});
  // With three enabled and none active, one surplus version is listed; the header reads "1
  // versions".
  const std::string threeEnabledHeader =
      "We have to delete 1 versions\nThese are the oldest, non-active versions:\n";
  const RetentionCase cases[] = {
      {"two enabled: nothing to delete",
       {v("4", "new"), v("3", "enabled", true), v("2", "enabled"), v("1", "deleted")},
       "",
       false,
       false,
       "",
       "",
       {"4=enabled"},
       "yes"},
      {"three enabled, none active",
       {v("5", "new"), v("4", "enabled"), v("3", "enabled"), v("2", "enabled")},
       "y\n",
       false,
       false,
       threeEnabledHeader + "\t2\n" + kQuestion,
       "Deleting version  2\n",
       {"2=deleted", "5=enabled"},
       "yes"},
      {"four enabled, the oldest active",
       {v("6", "new"), v("5", "enabled"), v("4", "enabled"), v("3", "enabled"),
        v("2", "enabled", true), v("1", "deleted")},
       "yes\n",
       false,
       false,
       "We have to delete 2 versions\nThese are the oldest, non-active versions:\n\t3\n\t4\n" +
           std::string(kQuestion),
       "Deleting version  3\nDeleting version  4\n",
       {"3=deleted", "4=deleted", "6=enabled"},
       "yes"},
      {"other statuses are neither counted nor deleted",
       {v("6", "new"), v("5", "enabled"), v("4", "archived"), v("3", "deleted"), v("2", "enabled")},
       "",
       false,
       false,
       "",
       "",
       {"6=enabled"},
       "yes"},
      {"refusal changes nothing",
       {v("5", "new"), v("4", "enabled"), v("3", "enabled"), v("2", "enabled")},
       "n\n",
       false,
       false,
       threeEnabledHeader + "\t2\n" + kQuestion,
       "",
       {},
       "no"},
      {"YES in capitals with a blank, after yep and an empty line",
       {v("5", "new"), v("4", "enabled"), v("3", "enabled"), v("2", "enabled")},
       "yep\n\nYES \n",
       false,
       false,
       threeEnabledHeader + "\t2\n" + kQuestion + kQuestion + kQuestion,
       "Deleting version  2\n",
       {"2=deleted", "5=enabled"},
       "yes"},
      {"force deletes without asking",
       {v("5", "new"), v("4", "enabled"), v("3", "enabled"), v("2", "enabled")},
       "",
       true,
       false,
       threeEnabledHeader + "\t2\n",
       "Deleting version  2\n",
       {"2=deleted", "5=enabled"},
       "yes"},
      {"silent keeps the list, the question and the deletions",
       {v("5", "new"), v("4", "enabled"), v("3", "enabled"), v("2", "enabled")},
       "y\n",
       false,
       true,
       std::string("\t2\n") + kQuestion,
       "Deleting version  2\n",
       {"2=deleted", "5=enabled"},
       "yes"},
      {"newest version not new",
       {v("5", "enabled"), v("4", "enabled"), v("3", "enabled"), v("2", "enabled")},
       "",
       false,
       false,
       "Latest version is in status enabled, not new\n",
       "",
       {},
       "no"},
      {"no versions at all",
       {},
       "",
       false,
       false,
       "",
       "",
       {},
       "error: Collection 'alpha' lists no versions"},
  };
  // All cases share one fixture, so `check` must skip earlier requests.
  for (const RetentionCase& c : cases) check(c);
}

TEST_F(VersionRetention, ClosedInputEndsTheProcess) {
  service.Answer({200, R"({"error":false})", "application/json", {}});
  // Closed input before a full answer line aborts: exit 1, the list and question printed, and no
  // PUT sent.
  for (const char* input : {"", "y"}) {  // nothing at all, and an answer without its line end
    RetentionCase c{"closed input",
                    {v("5", "new"), v("4", "enabled"), v("3", "enabled"), v("2", "enabled")},
                    input,
                    false,
                    false,
                    "We have to delete 1 versions\nThese are the oldest, non-active versions:\n"
                    "\t2\n" +
                        std::string(kQuestion),
                    "",
                    {},
                    "",
                    1};
    check(c);
  }
}

// Version ids from the service go into addresses as typed ones do, and are refused alike: a
// dot segment would name another path. Nothing is changed once one of them is refused.
TEST_F(VersionRetention, ListedIdsThatNameNoVersionChangeNothing) {
  service.Answer({200, R"({"error":false})", "application/json", {}});
  // Each refused id ends with this reason in the result line.
  const std::string why = R"(: an id cannot be empty, "." or "..")";
  for (const RetentionCase& c : {
           // Force and silent remove the question and the headers. Each id is refused before any
           // PUT, so even valid surplus versions stay as they were.
           RetentionCase{"new version ..",
                         {v("..", "new"), v("1", "enabled")},
                         "",
                         true,
                         true,
                         "",
                         "",
                         {},
                         "error: invalid version id \"..\"" + why},
           RetentionCase{"new version .",
                         {v(".", "new")},
                         "",
                         true,
                         true,
                         "",
                         "",
                         {},
                         "error: invalid version id \".\"" + why},
           RetentionCase{"surplus version without an id",
                         {v("6", "new"), v("5", "enabled"), v("4", "enabled"), v("3", "enabled"),
                          v("", "enabled")},
                         "",
                         true,
                         true,
                         "",
                         "",
                         {},
                         "error: invalid version id \"\"" + why},
       }) {
    check(c);
  }
}

TEST_F(VersionRetention, FailedDeletionStopsBeforeEnabling) {
  // The first PUT gets 200 and every later one gets 500. So deleting 2 succeeds, deleting 3 fails,
  // and version 6 is never enabled.
  service.AnswerNext({200, R"({"error":false})", "application/json", {}});
  service.Answer({500, R"({"error":true})", "application/json", {}});
  // Both "Deleting version" lines are printed, since each is written before its request. The error
  // goes to standard output with exit 0 because it does not abort.
  RetentionCase c{
      "second deletion fails",
      {v("6", "new"), v("5", "enabled"), v("4", "enabled"), v("3", "enabled"), v("2", "enabled")},
      "",
      true,
      true,
      "\t2\n\t3\n",
      "Deleting version  2\nDeleting version  3\n",
      {"2=deleted", "3=deleted"},
      "error: Internal Server Error",
      0};
  check(c);
}

}  // namespace
}  // namespace kavro::common
