// The completion script in a real bash: it must hand the words to the binary and take its
// candidates back, and the documentation flags must write to standard output.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kavro::testing {
namespace {

const std::map<std::string, std::string> kNoToken = {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}};

TEST(CompletionScript, BashAsksTheBinaryForTheCandidates) {
  struct Case {
    std::string words;  // COMP_WORDS after the program, the last being typed
    std::string replies;
  };
  const std::vector<Case> cases = {
      {"people do", "[download]"},
      {"people download -p ''",
       "[*][base][kavroIndicators][dostraIndicators][companies][shares]"
       "[realEstate][socials]"},
      {"company change-version-status --status d", "[deleted]"},
      {"bogus ''", ""},
  };
  for (const Case& c : cases) {
    const std::string script =
        "source <(\"$KAVRO\" --completion-script-bash) || exit 9\n"
        "COMP_WORDS=(\"$KAVRO\" " +
        c.words +
        ")\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_kavro_complete || exit 8\n"
        "printf '[%s]' \"${COMPREPLY[@]}\"\n";
    std::map<std::string, std::string> env = kNoToken;
    env["KAVRO"] = KAVRO_BIN;
    ProcessResult r = RunProcess("/bin/bash", {"-c", script}, env);
    EXPECT_EQ(r.status, 0) << c.words << "\n" << r.err;
    EXPECT_EQ(r.out, c.replies.empty() ? "[]" : c.replies) << c.words;
  }
}

TEST(CompletionScript, DocumentationGoesToStandardOutput) {
  for (const char* flag : {"--help-man", "--completion-script-bash", "--completion-script-zsh"}) {
    ProcessResult r = RunKavro({flag}, kNoToken);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_NE(r.out, "") << flag;
  }
  ProcessResult r = RunKavro({"--completion-bash", "company", "upload", "--for"}, kNoToken);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "--force-delete\n");
}

}  // namespace
}  // namespace kavro::testing
