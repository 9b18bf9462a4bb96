// The one place that reads the process's environment for a run.
#include "base/run_context.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace kavro::base {
namespace {

TEST(Surroundings, EnvironmentIsReadOnceIntoFacts) {
  struct Case {
    std::optional<std::string> tmpdir, noColor;
    std::string tempDir;
    bool plain;
  } cases[] = {
      {std::nullopt, std::nullopt, "/tmp", false},
      {"", "", "/tmp", false},  // set but empty counts as unset, for both
      {"/var/spool/kavro", "1", "/var/spool/kavro", true},
      {"rel/dir", "false", "rel/dir", true},  // any value asks for plain text, even "false"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("<unset>") + " " + c.noColor.value_or("<unset>"));
    testing::ScopedEnv env({{"TMPDIR", c.tmpdir}, {"NO_COLOR", c.noColor}});
    const Surroundings facts = Surroundings::OfProcess();
    EXPECT_EQ(facts.tempDir, c.tempDir);
    EXPECT_EQ(facts.noColor, c.plain);
  }
}

}  // namespace
}  // namespace kavro::base
