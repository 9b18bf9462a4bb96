// The documentation the parser generates from the command tree: long help, manual page,
// completion scripts and completion candidates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/command.hpp"
#include "cli/layout.hpp"
#include "command_tree.hpp"

namespace kavro {
namespace {

using Outcome = cli::ParseResult::Outcome;

// The manual page as it reads once roff's escapes of dashes are undone.
std::string manText(const cli::App& app) {
  // roff writes each dash as "\-". Removing the backslash turns "\fB\-\-token" into "\fB--token",
  // so the checks can search for plain flag names.
  std::string text = app.ManPage();
  for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) {
    // After the erase, the character at `at` is the dash, so the next search resumes just past the
    // removed backslash and finds "\-\-" pairs one by one.
    text.erase(at, 1);
  }
  return text;
}

TEST(Documentation, NamesEveryVisibleCommandAndFlagAndNothingHidden) {
  CommandTree tree;
  const std::string man = manText(tree.app);
  const std::string longHelp = tree.app.LongUsage(100);
  const std::string bash = tree.app.CompletionScript(cli::Shell::Bash);
  const std::string zsh = tree.app.CompletionScript(cli::Shell::Zsh);

  // Hidden options are skipped; every other option of a command must appear bold in the manual and
  // in the long help.
  auto checkFlags = [&](const cli::Command& command) {
    for (const auto& option : command.options()) {
      if (option->hidden()) continue;
      EXPECT_NE(man.find("\\fB--" + option->name() + "\\fR"), std::string::npos)
          << command.FullCommand() << " --" << option->name();
      EXPECT_NE(longHelp.find("--" + option->name()), std::string::npos)
          << command.FullCommand() << " --" << option->name();
    }
  };
  checkFlags(tree.app.root());
  int commands = 0;
  // Only visible commands are walked. Each must head a manual subsection, start an indented line
  // in the long help, and be listed in both completion scripts' "#   kavro <path>" comment lines.
  cli::ForEachVisible(tree.app.root(), [&](const cli::Command& command) {
    ++commands;
    const std::string path = command.FullCommand();
    EXPECT_NE(man.find(".SS \"" + path), std::string::npos) << path;
    EXPECT_NE(longHelp.find("\n  " + path), std::string::npos) << path;
    EXPECT_NE(bash.find("#   kavro " + path + "\n"), std::string::npos) << path;
    EXPECT_NE(zsh.find("#   kavro " + path + "\n"), std::string::npos) << path;
    checkFlags(command);
  });
  // More than ten commands makes sure the walk visited the tree at all.
  EXPECT_GT(commands, 10);

  EXPECT_NE(man.find("\\fB--token\\fR=\\fITOKEN\\fR\n"), std::string::npos);
  EXPECT_NE(man.find("Environment variable: \\fBKTOKEN\\fR."), std::string::npos);
  for (const char* section :
       {".SH NAME\nkavro - ", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n",
        ".SH COMMANDS\n", ".SH ENVIRONMENT\n", ".SH \"EXIT STATUS\"\n", ".SH \"FILES\"\n",
        ".SH \"EXAMPLES\"\n", "\\fBKTOKEN\\fR", "\\fBKAVRO_API_URL\\fR", "\\fBNO_COLOR\\fR",
        "report_<NOW>.json"}) {
    EXPECT_NE(man.find(section), std::string::npos) << section;
  }
  // Neither of these two names may appear in any generated text.
  for (const std::string& text : {man, longHelp, bash, zsh}) {
    EXPECT_EQ(text.find("cavallo"), std::string::npos);
    EXPECT_EQ(text.find("baseUrl"), std::string::npos);
  }
  // The hidden flags stay out of the manual's option list.
  for (const char* hidden : {"\\fB--help-long", "\\fB--help-man", "\\fB--completion"}) {
    EXPECT_EQ(man.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(longHelp.find("Generate"), std::string::npos);
}

// The manual page is where a new user learns the file format, the way out of a failed run and
// what the exit statuses mean; `help exit-codes` prints the same table.
TEST(Documentation, ManualTeachesTheInputTheWayOutAndTheExitStatuses) {
  CommandTree tree;
  const std::string man = manText(tree.app);
  for (const char* taught :
       {".SH \"INPUT FILES\"\n", "kavroId", "\\fBperimeter\\fR", "\\fBcustom data\\fR",
        "tabs or semicolons", "carriage return alone", ".SH \"PACKAGES\"\n",
        ".SH \"VERSIONS AND DELETION\"\n", "\\fB--force-delete\\fR\nDeletes them without asking",
        ".SH \"FAILED RUNS\"\n", "--version-id <N> <report>.retry.csv", "<report>.retry.txt"}) {
    EXPECT_NE(man.find(taught), std::string::npos) << taught;
  }
  EXPECT_NE(man.find(": *, base, kavroIndicators, dostraIndicators, companies, shares, "
                     "realEstate, socials."),
            std::string::npos);
  // The reader takes commas: the manual's input of an upload says so, whatever --help says.
  const size_t upload = man.find(".SS \"company upload");
  EXPECT_NE(man.find("comma-separated text file or XLSX workbook", upload), std::string::npos);
  EXPECT_EQ(man.find("tab separated"), std::string::npos);

  cli::ParseResult topic = tree.app.Parse({"help", "exit-codes"});
  ASSERT_EQ(topic.outcome, Outcome::Help);
  // rfind at position 0 is a starts-with check: the topic's text begins with the table's heading.
  EXPECT_EQ(topic.text.rfind("EXIT STATUS\n", 0), 0u) << topic.text;
  const size_t exitSection = man.find(".SH \"EXIT STATUS\"");
  for (const char* status : {"0", "1", "130", "143"}) {
    // Each status must be a .TP entry after the manual's exit section and an indented row of the
    // help topic.
    EXPECT_NE(man.find(std::string(".TP\n\\fB") + status + "\\fR\n", exitSection),
              std::string::npos)
        << status;
    EXPECT_NE(topic.text.find(std::string("\n  ") + status + " "), std::string::npos) << status;
  }
  EXPECT_NE(topic.text.find("Interrupted by Ctrl-C (SIGINT)"), std::string::npos);
  // An unknown topic fails like an unknown command.
  EXPECT_EQ(tree.app.Parse({"help", "no-such-topic"}).error.text(),
            "expected command but got \"no-such-topic\"");
}

TEST(Documentation, HiddenFlagsAnswerWithoutAToken) {
  struct Case {
    std::vector<std::string> words;
    Outcome outcome;
    std::string start;
  };
  // Each case lists the words, the expected outcome and the start of the output; none passes a
  // token.
  const std::vector<Case> cases = {
      {{"--help-long"}, Outcome::Help, "usage: kavro --token=TOKEN [<flags>] <command>"},
      {{"people", "upload", "--help-man"}, Outcome::Print, ".TH \"KAVRO\" 1"},
      {{"--completion-script-bash"}, Outcome::Print, "# kavro shell completion."},
      {{"--completion-script-zsh"}, Outcome::Print, "#compdef kavro\n"},
      {{"--completion-bash", "peo"}, Outcome::Print, "people\n"},
      {{"--completion-bash", "no-such-command", ""}, Outcome::Print, ""},
  };
  for (const Case& c : cases) {
    CommandTree tree;
    cli::ParseResult result = tree.app.Parse(c.words);
    EXPECT_EQ(result.outcome, c.outcome) << c.words[0];
    // Only the prefix is compared, since the full texts are long.
    EXPECT_EQ(result.text.substr(0, c.start.size()), c.start) << c.words[0];
    // An empty prefix would match any output, so that case requires the whole output to be empty.
    if (c.start.empty()) {
      EXPECT_EQ(result.text, "");
    }
  }
  // The compact help keeps them out of sight.
  CommandTree tree;
  // The compact usage at width 80 must show neither the hidden flags nor their text.
  const std::string help = tree.app.Usage(tree.app.root(), 80);
  for (const char* hidden : {"  --help-long", "  --help-man", "--completion-script", "Generate"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
}

using Words = std::vector<std::string>;

TEST(Completion, OffersWhatTheNextWordCanBe) {
  struct Case {
    Words words;
    Words candidates;
  };
  // Complete offers candidates for the last word only. A flag's value is skipped as a word ("-t
  // tok"), a value joined by "=" keeps its prefix, and a separate "=" word is passed over.
  // Free-text values offer nothing.
  const std::vector<Case> cases = {
      {{}, {"help", "ping", "people", "company"}},
      {{""}, {"help", "ping", "people", "company"}},
      {{"p"}, {"ping", "people"}},
      {{"-t", "tok", "--silent", "co"}, {"company"}},
      {{"company", ""},
       {"upload", "status", "list-versions", "count", "change-active-version",
        "change-version-status"}},
      {{"company", "change-"}, {"change-active-version", "change-version-status"}},
      {{"help", "people", "li"}, {"list-versions"}},
      {{"help", "ex"}, {"exit-codes"}},
      {{"--r"}, {"--retry-interval"}},
      {{"people", "list-versions", "--"},
       {"--help", "--version", "--token", "--token-file", "--silent", "--pb-refresh-rate",
        "--retry-interval", "--customer-portfolio", "--all-versions", "--json"}},
      {{"company", "upload", "--v"}, {"--version", "--version-id"}},
      {{"people", "download", "-p", ""},
       {"*", "base", "kavroIndicators", "dostraIndicators", "companies", "shares", "realEstate",
        "socials"}},
      {{"people", "download", "--packages", "s"}, {"shares", "socials"}},
      {{"people", "download", "--packages=b"}, {"--packages=base"}},
      {{"people", "download", "--packages", "=", "b"}, {"base"}},
      {{"people", "change-version-status", "-c", "alpha", "--status", ""},
       {"new", "enabled", "deleted"}},
      {{"company", "change-version-status", "--status", "e"}, {"enabled"}},
      // Values that are free text have nothing to offer; the value itself is never mistaken for
      // a command or a flag.
      {{"company", "status", "-c", ""}, {}},
      {{"company", "status", "-c", "-x", ""}, {}},
      {{"-s", "--baseUrl", "http://x", "people", "st"}, {"status"}},
      // Half-typed, unknown or hidden words before the cursor: nothing at all.
      {{"peo", ""}, {}},
      {{"people", "downl", ""}, {}},
      {{"bogus", "--"}, {}},
      {{"cavallo", ""}, {}},
      {{"people", "status", "--no-such-flag", ""}, {}},
      {{"people", "status", "-x", "--"}, {}},
      {{"people", "download", "a.txt", "b.txt", ""}, {}},
      {{"ca"}, {}},
      {{"people", "xyz"}, {}},
      {{"--completion-bash", ""}, {}},
  };
  CommandTree tree;
  // One tree serves every case, so Complete must leave it as it found it.
  for (const Case& c : cases) {
    std::string typed;
    // Brackets make empty words visible in a failure message.
    for (const std::string& word : c.words) typed += "[" + word + "]";
    EXPECT_EQ(tree.app.Complete(c.words), c.candidates) << typed;
  }
}

TEST(Completion, OffersFilesForTheInputArgument) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kavro-completion-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "codes-dir");
  for (const char* name : {"codes.txt", "companies.csv", ".hidden"}) std::ofstream(dir / name);
  const std::string at = dir.string() + "/";

  // Directories come back with a trailing slash. Dot files appear only when the typed name starts
  // with a dot, and "--" leaves the next word positional.
  const std::vector<std::pair<Words, Words>> cases = {
      {{"people", "download", at + "co"},
       {at + "codes-dir/", at + "codes.txt", at + "companies.csv"}},
      {{"company", "upload", "-c", "alpha", at + "codes."}, {at + "codes.txt"}},
      {{"people", "upload", "--", at + "."}, {at + ".hidden"}},
      {{"people", "download", at + "x"}, {}},
      {{"people", "download", at + "no-such-dir/"}, {}},
  };
  CommandTree tree;
  for (const auto& [words, candidates] : cases) {
    EXPECT_EQ(tree.app.Complete(words), candidates) << words.back();
  }
  // Only EXPECT checks run before this, so the directory is always removed.
  std::filesystem::remove_all(dir);
}

// Regression: "codes\\ l" and "'codes l" completed nothing, since the shell passes a word with
// its quoting; and names are told to be files so that the shell quotes them back.
TEST(Completion, TakesQuotedWordsAsTheShellWillPassThem) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kavro-quoting-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "my dir");
  for (const char* name : {"codes list.txt", "it's.csv", "say \"hi\".csv", "my dir/a b.txt"}) {
    std::ofstream(dir / name);
  }
  const std::string at = dir.string() + "/";
  struct Case {
    std::string typed;
    Words candidates;
  };
  // Backslash escapes, an open single or double quote, and a closed quote are each undone before
  // matching; candidates always come back as bare paths. Inside double quotes, "\$x" stays
  // literal.
  const std::vector<Case> cases = {
      {at + "codes", {at + "codes list.txt"}},
      {at + "codes\\ l", {at + "codes list.txt"}},
      {"'" + at + "codes l", {at + "codes list.txt"}},
      {"\"" + at + "codes l", {at + "codes list.txt"}},
      {"'" + at + "codes list.txt'", {at + "codes list.txt"}},
      {at + "it\\'", {at + "it's.csv"}},
      {"\"" + at + "it'", {at + "it's.csv"}},
      {"'" + at + "say \"", {at + "say \"hi\".csv"}},
      {"\"" + at + "say \\\"h", {at + "say \"hi\".csv"}},
      {at + "my\\ dir/", {at + "my dir/a b.txt"}},
      {at + "my\\", {at + "my dir/"}},  // an escape still to be typed
      {"\"" + at + "\\$x", {}},         // escaped in double quotes, never expanded
  };
  CommandTree tree;
  for (const Case& c : cases) {
    bool files = false;
    // The out-parameter says the candidates are files, so the shell quotes them back.
    EXPECT_EQ(tree.app.Complete({"people", "download", c.typed}, &files), c.candidates) << c.typed;
    EXPECT_TRUE(files) << c.typed;
  }
  bool files = true;
  // A quoted command word is read unquoted too; command candidates are not files.
  EXPECT_EQ(tree.app.Complete({"'people'", "do"}, &files), Words{"download"});
  EXPECT_FALSE(files);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavro
