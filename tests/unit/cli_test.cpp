// The command line as the user types it: the failure table, value syntax, environment
// fallbacks, the packages rule, help and version, hidden entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "cli/command.hpp"
#include "command_tree.hpp"
#include "common/request/config.hpp"
#include "common/request/token.hpp"
#include "people/people.hpp"
#include "support/run_command.hpp"
#include "support/scoped_env.hpp"

namespace kavro {
namespace {

using Outcome = cli::ParseResult::Outcome;
using testing::ScopedEnv;

// A file that exists, for the commands whose input must exist.
const char* kExistingFile = "/etc/hostname";

struct FailureCase {
  std::vector<std::string> words;
  std::string error;
};

// Each case parses one line on a fresh CommandTree, so values or errors left by one parse cannot
// reach the next, and requires both the Failed outcome and the exact error text.
TEST(CommandLine, RejectsEachMalformedLineWithItsText) {
  // The order of checks shows in the table: a bare "ping" reports the missing token, while a bare
  // "people" reports the missing subcommand first. "--token --silent" takes no flag as a value and
  // reports the value missing. "-p shares" fails without base, but the same package passes in the
  // value-form test below when base is also given.
  const std::vector<FailureCase> cases = {
      {{"ping"}, "required flag --token not provided"},
      {{}, "required flag --token not provided"},
      {{"-t", "x", "people", "status"}, "required flag --customer-portfolio not provided"},
      {{"-t", "x", "people", "download"}, "required argument 'input' not provided"},
      {{"-t", "x", "people", "download", "/no/such/file"}, "path '/no/such/file' does not exist"},
      {{"-t", "x", "people", "download", "/tmp"}, "'/tmp' is a directory"},
      {{"-t", "x", "people", "download", "-p", "nope", kExistingFile},
       "enum value must be one of *,base,kavroIndicators,dostraIndicators,companies,shares,"
       "realEstate,socials, got 'nope'"},
      {{"-t", "x", "people", "download", "-p", "shares", kExistingFile},
       "You must include package base if you want to filter by taxcodes"},
      {{"-t", "x", "--bogus", "ping"}, "unknown long flag '--bogus'"},
      {{"-t", "x", "-z", "ping"}, "unknown short flag '-z'"},
      {{"-t", "x", "company", "upload", "-v", "1", "-c", "a", kExistingFile},
       "unknown short flag '-v'"},
      {{"-t", "x", "--no-token", "ping"}, "unknown long flag '--no-token'"},
      {{"--token"}, "expected argument for flag '--token'"},
      {{"-t"}, "expected argument for flag '-t'"},
      {{"--token", "--silent", "ping"}, "expected argument for flag '--token'"},
      {{"-t", "x", "-t", "y", "ping"}, "flag 'token' cannot be repeated"},
      {{"-t", "x", "people"}, "must select a subcommand of 'people'"},
      {{"-t", "x", "company"}, "must select a subcommand of 'company'"},
      {{"people"}, "must select a subcommand of 'people'"},
      {{"-t", "x", "bogus"}, "expected command but got \"bogus\""},
      {{"-t", "x", "people", "bogus"}, "expected command but got \"bogus\""},
      {{"-t", "x", "ping", "extra"}, "unexpected argument 'extra'"},
      {{"-t", "x", "people", "download", kExistingFile, "more"}, "unexpected argument 'more'"},
      {{"-t", "x", "--retry-interval", "1x", "ping"}, "unknown unit \"x\" in duration \"1x\""},
      {{"-t", "x", "--retry-interval", "1", "ping"}, "missing unit in duration \"1\""},
      {{"-t", "x", "--retry-interval", "soon", "ping"}, "invalid duration \"soon\""},
      {{"-t", "x", "--retry-interval", "9999999h", "ping"}, "invalid duration \"9999999h\""},
      {{"-t", "x", "people", "download", "-P", "ten", kExistingFile}, "invalid number \"ten\""},
      {{"-t", "x", "people", "download", "-P", "1e19", kExistingFile},
       "number \"1e19\" does not fit in 64 bits"},
      {{"-t", "x", "people", "download", "-P", "99999999999999999999", kExistingFile},
       "number \"99999999999999999999\" does not fit in 64 bits"},
  };
  // Unsets KTOKEN and KAVRO_API_URL so a token exported in the shell cannot fill the flag the
  // first rows expect to be missing.
  ScopedEnv env({{"KTOKEN", std::nullopt}, {"KAVRO_API_URL", std::nullopt}});
  for (const FailureCase& c : cases) {
    CommandTree tree;
    cli::ParseResult result = tree.app.Parse(c.words);
    std::string line;
    // The joined words go into each failure message, so a broken row can be found by its command
    // line.
    for (const auto& w : c.words) line += w + " ";
    EXPECT_EQ(result.outcome, Outcome::Failed) << line;
    EXPECT_EQ(result.error.text(), c.error) << line;
  }
}

// Ids go into addresses as path segments, where a dot segment would reach another resource; a
// negative wait would make no sense as a retry interval.
TEST(CommandLine, RefusesIdsThatNameNothingAndNegativeWaits) {
  // Every refused id gets this same suffix after the flag's own "invalid value" text.
  constexpr const char* kIdRule = R"(: an id cannot be empty, "." or "..")";
  // The last row is typed as "-1500ms" but reported as "-1.5s", so the message shows the parsed
  // duration, not the typed text.
  const std::vector<FailureCase> refused = {
      {{"-t", "x", "people", "status", "-c", ".."},
       std::string(R"(invalid value ".." for flag --customer-portfolio)") + kIdRule},
      {{"-t", "x", "company", "list-versions", "-c", ""},
       std::string(R"(invalid value "" for flag --customer-portfolio)") + kIdRule},
      {{"-t", "x", "people", "change-version-status", "-c", "a", "-v", ".", "--status", "new"},
       std::string(R"(invalid value "." for flag --version-id)") + kIdRule},
      {{"-t", "x", "company", "count", "-c", "a", "--version-id="},
       std::string(R"(invalid value "" for flag --version-id)") + kIdRule},
      {{"-t", "x", "company", "upload", "-c", ".", kExistingFile},
       std::string(R"(invalid value "." for flag --customer-portfolio)") + kIdRule},
      {{"-t", "x", "people", "upload", "-c", "a", "-v", "..", kExistingFile},
       std::string(R"(invalid value ".." for flag --version-id)") + kIdRule},
      {{"-t", "x", "--retry-interval=-1500ms", "ping"},
       R"(invalid value "-1.5s" for flag --retry-interval: a wait cannot be negative)"},
  };
  ScopedEnv env({{"KTOKEN", std::nullopt}, {"KAVRO_API_URL", std::nullopt}});
  for (const FailureCase& c : refused) {
    CommandTree tree;
    cli::ParseResult result = tree.app.Parse(c.words);
    EXPECT_EQ(result.outcome, Outcome::Failed) << c.error;
    EXPECT_EQ(result.error.text(), c.error);
  }
  // Only the three names "", "." and ".." are refused: "...", "a.b" and ".v" pass. An empty -v on
  // people upload is accepted while company count refuses "--version-id=". A zero wait passes
  // because it is not negative.
  const std::vector<std::vector<std::string>> accepted = {
      {"-t", "x", "people", "status", "-c", "..."},
      {"-t", "x", "people", "change-active-version", "-c", "a.b", "-v", ".v"},
      {"-t", "x", "people", "upload", "-c", "a", "-v", "", kExistingFile},
      {"-t", "x", "--retry-interval", "0s", "ping"},
  };
  for (const std::vector<std::string>& words : accepted) {
    CommandTree tree;
    cli::ParseResult result = tree.app.Parse(words);
    EXPECT_EQ(result.outcome, Outcome::Run) << result.error.text();
  }
}

// Each block uses its own tree and reads the parsed values back from the args struct of the
// selected command.
TEST(CommandLine, ReadsValuesInEveryAcceptedForm) {
  ScopedEnv env({{"KTOKEN", std::nullopt}, {"KAVRO_API_URL", std::nullopt}});
  {
    CommandTree tree;
    // The global --token is given after "people", and its value keeps every '=' after the first
    // one. "7e5" for an integer flag becomes 700000, --no-append clears the append mode and -s
    // sets the global silent flag.
    auto result =
        tree.app.Parse({"people", "--token=tok=en&x", "upload", "-c", "alpha", "--upload-max-bytes",
                        "7e5", "-v", "v1", "--no-append", "-s", kExistingFile});
    ASSERT_EQ(result.outcome, Outcome::Run) << result.error.text();
    EXPECT_EQ(result.command, &tree.collection("people")->upload.command);
    const common::UploadArgs& args = tree.collection("people")->upload.args;
    EXPECT_EQ(args.GlobalArgs.Token, "tok=en&x");
    EXPECT_TRUE(args.GlobalArgs.Silent);
    EXPECT_EQ(args.Portfolio, "alpha");
    EXPECT_EQ(args.UploadMaxBytes, 700000);
    EXPECT_EQ(args.VersionId, "v1");
    EXPECT_FALSE(args.AppendMode);
    EXPECT_EQ(*args.Input, kExistingFile);
    // Output was not typed for an upload, so it stays null, and the retry interval takes its
    // default of one second.
    EXPECT_EQ(args.Output, nullptr);
    EXPECT_EQ(args.GlobalArgs.RequestRetryInterval, base::kSecond);
  }
  {
    CommandTree tree;
    // A typed empty token counts as provided, so the required-flag check passes. "1m30.5s" adds up
    // to 60s + 30.5s = 90,500 ms. "-P 10.7" truncates to 10. Repeated -p values keep their order
    // and duplicates. "--" ends the flags, so the file that follows is read as the positional
    // input.
    auto result = tree.app.Parse({"-t", "", "--retry-interval", "1m30.5s", "people", "download",
                                  "-P", "10.7", "-p", "shares", "-p", "base", "-p", "base", "-o",
                                  "out.json", "--", kExistingFile});
    ASSERT_EQ(result.outcome, Outcome::Run) << result.error.text();
    const common::DownloadArgs& args = tree.collection("people")->download->args;
    EXPECT_EQ(args.GlobalArgs.Token, "");
    EXPECT_EQ(args.GlobalArgs.RequestRetryInterval, 90'500 * base::kMillisecond);
    EXPECT_EQ(args.PageSize, 10);
    EXPECT_EQ(args.Packages, (std::vector<std::string>{"shares", "base", "base"}));
    EXPECT_EQ(*args.Output, "out.json");
  }
  {
    CommandTree tree;
    // "-tTOKEN" is the short flag with its value attached. A page size of 0 is accepted, and
    // packages default to the single "*".
    auto result = tree.app.Parse({"people", "download", "-tTOKEN", "-P", "0", kExistingFile});
    ASSERT_EQ(result.outcome, Outcome::Run) << result.error.text();
    const common::DownloadArgs& args = tree.collection("people")->download->args;
    EXPECT_EQ(args.GlobalArgs.Token, "TOKEN");
    EXPECT_EQ(args.PageSize, 0);
    EXPECT_EQ(args.Packages, std::vector<std::string>{"*"});
    // Output and report names, when not typed, start with a fixed prefix and are filled with a
    // stamp.
    EXPECT_EQ(args.Output->rfind("output_", 0), 0u);
    EXPECT_EQ(args.Report->rfind("report_", 0), 0u);
    // The length is compared with a sample name, so the stamped part must always have the same
    // width.
    EXPECT_EQ(args.Report->size(), std::string("report_20240307_090502.json").size());
  }
}

// ParseInteger returns a value that tests false on success and true on failure. Fractions truncate
// toward zero (-2.9 gives -2), exponents are applied (1E+2 gives 100), and an underflowing
// exponent gives 0.
TEST(CommandLine, IntegersTruncateTowardZero) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"10.7", 10},
      {"1e3", 1000},
      {"-2.9", -2},
      {"7e5", 700000},
      {".5", 0},
      {"5.", 5},
      {"1E+2", 100},
      {"1e-400", 0},
      {"0", 0},
      {"+12", 12},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9007199254740993", 9007199254740993},
  };
  for (const auto& [text, expected] : cases) {
    // Starting at -1, which no row expects, catches a parse that reports success without writing
    // the value.
    std::int64_t value = -1;
    EXPECT_FALSE(cli::ParseInteger(text, value)) << text;
    EXPECT_EQ(value, expected) << text;
  }
  // Hex, infinities, a trailing space, a dangling sign or exponent, and INT64_MAX+1 are all
  // refused.
  for (const char* bad :
       {"", "-", "1e", "e3", "1.2.3", "0x10", "inf", "NaN", "1 ", "9223372036854775808"}) {
    std::int64_t value = 0;
    EXPECT_TRUE(cli::ParseInteger(bad, value)) << bad;
  }
}

// A typed flag always beats the environment. An empty KAVRO_API_URL counts as unset and gives the
// default, but a typed empty --baseUrl is kept as "".
TEST(CommandLine, EnvironmentFillsWhatTheLineLeavesOut) {
  struct Case {
    std::optional<std::string> ktoken, apiUrl;
    std::vector<std::string> words;
    std::string token, baseUrl;
  };
  const std::vector<Case> cases = {
      {"envtoken", std::nullopt, {"ping"}, "envtoken", common::kDefaultBaseUrl},
      {"envtoken", std::nullopt, {"-t", "typed", "ping"}, "typed", common::kDefaultBaseUrl},
      {"envtoken", "http://env", {"ping"}, "envtoken", "http://env"},
      {"envtoken", "http://env", {"--baseUrl", "http://typed", "ping"}, "envtoken", "http://typed"},
      {"envtoken", "", {"ping"}, "envtoken", common::kDefaultBaseUrl},
      {"envtoken", "http://env", {"--baseUrl", "", "ping"}, "envtoken", ""},
  };
  for (const Case& c : cases) {
    // Each row sets both variables for its own parse only, with std::nullopt meaning unset.
    ScopedEnv env({{"KTOKEN", c.ktoken}, {"KAVRO_API_URL", c.apiUrl}});
    CommandTree tree;
    auto result = tree.app.Parse(c.words);
    ASSERT_EQ(result.outcome, Outcome::Run) << result.error.text();
    EXPECT_EQ(tree.global.Token, c.token);
    EXPECT_EQ(tree.global.BaseUrl, c.baseUrl);
  }
  // An empty KTOKEN is treated as no token at all, so the required-flag error comes back.
  ScopedEnv emptyToken({{"KTOKEN", std::string()}});
  CommandTree tree;
  EXPECT_EQ(tree.app.Parse({"ping"}).error.text(), "required flag --token not provided");
}

// A token file in a folder of its own, removed with the object.
class TokenFiles {
 public:
  // The directory name carries the process id, so test processes running at the same time write to
  // separate folders.
  TokenFiles()
      : dir_(std::filesystem::temp_directory_path() /
             ("kavro_token_test_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  // remove_all takes the folder and every file written into it.
  ~TokenFiles() { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // Binary mode writes the bytes unchanged, so the "\r\n" in the test content reaches the reader
    // as written.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Names a file in the folder that no case ever writes.
  std::string missing() const { return (dir_ / "missing").string(); }

 private:
  std::filesystem::path dir_;
};

// The token file holds padding, a CRLF line end and a second line, and only the trimmed first line
// is used. The "empty" file holds only blank lines. The "huge" file is one byte over the limit,
// which the expected messages give as 65536 bytes.
TEST(CommandLine, TokenComesFromTheLineAFileOrTheEnvironmentInThatOrder) {
  TokenFiles files;
  const std::string file = files.write("token", "  tok_FROM_FILE \r\nsecond line\n");
  const std::string empty = files.write("empty", "\n  \n");
  const std::string huge = files.write("huge", std::string(common::kMaxTokenFileBytes + 1, 'x'));
  struct Case {
    std::optional<std::string> ktoken, ktokenFile;
    std::vector<std::string> words;
    std::string token;  ///< the token the commands get, when the parse passes
    std::string error;  ///< else the parser's error
  };
  // The precedence these rows require: a typed --token or --token-file first, then KTOKEN, then
  // KTOKEN_FILE. An empty KTOKEN falls through to the file, and an empty KTOKEN_FILE counts as
  // unset. Typing both flags is refused, and --token-file is also accepted after the command.
  const std::vector<Case> cases = {
      {std::nullopt, file, {"ping"}, "tok_FROM_FILE", ""},
      {std::nullopt, std::nullopt, {"--token-file", file, "ping"}, "tok_FROM_FILE", ""},
      {std::nullopt, std::nullopt, {"ping", "--token-file=" + file}, "tok_FROM_FILE", ""},
      // The command line wins over the environment, whichever form each takes.
      {"envtoken", std::nullopt, {"--token-file", file, "ping"}, "tok_FROM_FILE", ""},
      {"envtoken", file, {"ping"}, "envtoken", ""},
      {std::nullopt, file, {"-t", "typed", "ping"}, "typed", ""},
      {"", file, {"ping"}, "tok_FROM_FILE", ""},
      {std::nullopt, "", {"ping"}, "", "required flag --token not provided"},
      {std::nullopt,
       std::nullopt,
       {"-t", "typed", "--token-file", file, "ping"},
       "",
       "flags --token and --token-file cannot be used together"},
      {std::nullopt,
       std::nullopt,
       {"--token-file", files.missing(), "ping"},
       "",
       "cannot read the token file: open " + files.missing() + ": No such file or directory"},
      {std::nullopt,
       files.missing(),
       {"ping"},
       "",
       "cannot read the token file: open " + files.missing() + ": No such file or directory"},
      {std::nullopt,
       std::nullopt,
       {"--token-file", empty, "ping"},
       "",
       "no token in the token file " + empty},
      {std::nullopt,
       std::nullopt,
       {"--token-file", huge, "ping"},
       "",
       "cannot read the token file: read " + huge + ": larger than 65536 bytes"},
      // Without a command the top-level help shows, once the token is settled.
      {std::nullopt,
       std::nullopt,
       {"--token-file", empty},
       "",
       "no token in the token file " + empty},
  };
  // Each row gets its own environment and tree, and KAVRO_API_URL is left as the shell has it.
  for (const Case& c : cases) {
    ScopedEnv env({{"KTOKEN", c.ktoken}, {"KTOKEN_FILE", c.ktokenFile}});
    CommandTree tree;
    cli::ParseResult result = tree.app.Parse(c.words);
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    // Rows that name an error only check the failure and its text, and stop there.
    if (!c.error.empty()) {
      EXPECT_EQ(result.outcome, Outcome::Failed) << line;
      EXPECT_EQ(result.error.text(), c.error) << line;
      continue;
    }
    ASSERT_EQ(result.outcome, Outcome::Run) << line << result.error.text();
    EXPECT_EQ(tree.global.Token, c.token) << line;
  }
}

// With the path "-", ReadTokenFile takes the token from the given stream. It reads only up to the
// first line end, so later input stays available to a prompt that asks for an answer.
TEST(CommandLine, TokenFromStandardInputTakesOneLineAndLeavesTheRest) {
  struct Case {
    std::string input;
    std::string token;  ///< empty: an error
    std::string rest;   ///< what a later question reads
  };
  const std::vector<Case> cases = {
      {"tok_STDIN\ny\n", "tok_STDIN", "y\n"},
      {"\ttok_STDIN \r\n", "tok_STDIN", ""},
      {"tok_NO_LINE_END", "tok_NO_LINE_END", ""},
      {"\nlater\n", "", "later\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::string token;
    base::Error err = common::ReadTokenFile("-", in, token);
    // Reads everything ReadTokenFile left in the stream, to compare with the expected remainder.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.token.empty()) {
      EXPECT_EQ(err.text(), "no token on standard input") << c.input;
    } else {
      EXPECT_FALSE(err) << c.input;
      EXPECT_EQ(token, c.token);
    }
    EXPECT_EQ(rest, c.rest) << c.input;
  }
  // A line with no end that runs past the limit is refused rather than read without bound.
  std::istringstream endless(std::string(common::kMaxTokenFileBytes + 10, 'x'));
  std::string token;
  EXPECT_EQ(common::ReadTokenFile("-", endless, token).text(),
            "the token line on standard input is longer than 65536 bytes");
}

// KTOKEN is unset, yet help and version still come back, so they are answered before the required
// token is checked. Only the start of the text is compared.
TEST(CommandLine, HelpAndVersionComeBeforeRequiredOptions) {
  ScopedEnv env({{"KTOKEN", std::nullopt}});
  struct Case {
    std::vector<std::string> words;
    Outcome outcome;
    std::string starts;
  };
  // "help" followed by a command path gives that command's usage. "--help bogus" still gives the
  // top-level help, and a line with a token but no command gives the top-level help too.
  const std::vector<Case> cases = {
      {{"--help"}, Outcome::Help, "usage: kavro --token=TOKEN [<flags>] <command> [<args> ...]\n"},
      {{"--version"}, Outcome::Version, "0.3.3\n"},
      {{"people", "--help"}, Outcome::Help, "usage: kavro people <command> [<args> ...]\n"},
      {{"people", "download", "--help"},
       Outcome::Help,
       "usage: kavro people download [<flags>] <input>\n"},
      {{"help", "company", "upload"},
       Outcome::Help,
       "usage: kavro company upload --customer-portfolio=CUSTOMER-PORTFOLIO [<flags>] <input>\n"},
      {{"help"}, Outcome::Help, "usage: kavro --token=TOKEN"},
      {{"--help", "bogus"}, Outcome::Help, "usage: kavro --token=TOKEN"},
      {{"-t", "x"}, Outcome::Help, "usage: kavro --token=TOKEN"},
  };
  for (const Case& c : cases) {
    CommandTree tree;
    auto result = tree.app.Parse(c.words);
    EXPECT_EQ(result.outcome, c.outcome) << c.words[0];
    EXPECT_EQ(result.text.substr(0, c.starts.size()), c.starts) << c.words[0];
  }
}

// "--no-help" and "--no-version", before or after the command, are accepted and do not stop the
// command from being selected.
TEST(CommandLine, NegatedHelpAndVersionRunTheCommand) {
  for (const char* negated : {"--no-help", "--no-version"}) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-t", "x", negated, "ping"}, {"-t", "x", "ping", negated}}) {
      CommandTree tree;
      auto result = tree.app.Parse(words);
      EXPECT_EQ(result.outcome, Outcome::Run) << negated;
      EXPECT_EQ(result.command, &tree.ping) << negated;
    }
  }
}

// Main runs the entry of the command the parser selected: a command left without one is caught
// here, not by a run that silently does nothing.
TEST(CommandTable, EveryCommandThatCanBeSelectedRunsItsOwnEntry) {
  // The real tree must list nothing here.
  CommandTree tree;
  EXPECT_EQ(tree.app.WithoutEntry(), std::vector<std::string>{});

  // A small app shows the rule: "bare" and "group leaf" have no entry, while "parent" and "group"
  // are left out because they have sub-commands. Nested paths are joined with spaces.
  cli::App app("app", "");
  std::string ran;
  cli::Command& parent = app.Sub("parent", "");
  parent.Sub("first", "").Runs([&ran](const base::RunContext&) {
    ran = "first";
    return base::Outcome::Success();
  });
  parent.Sub("second", "").Runs([&ran](const base::RunContext&) {
    ran = "second";
    return base::Outcome::Failure(base::Outcome::Stream::kErr, "failed\n");
  });
  app.Sub("bare", "");
  app.Sub("group", "").Sub("leaf", "");
  // The parser answers `help` itself, and a command with sub-commands cannot be selected.
  EXPECT_EQ(app.WithoutEntry(), (std::vector<std::string>{"bare", "group leaf"}));

  testing::TestRun run;
  cli::ParseResult result = app.Parse({"parent", "second"});
  ASSERT_EQ(result.outcome, Outcome::Run) << result.error.text();
  ASSERT_TRUE(result.command->runnable());
  // Run calls the entry given to Runs. A Failure outcome gives status 1 and carries its message.
  base::Outcome outcome = result.command->Run(run.context);
  EXPECT_EQ(ran, "second");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.message, "failed\n");
}

TEST(CommandLine, HelpListsNoHiddenEntries) {
  CommandTree tree;
  const std::vector<const cli::Command*> commands = {&tree.app.root(),
                                                     &tree.collection("people")->command};
  for (const cli::Command* command : commands) {
    // Usage at a width of 80 must not mention either hidden entry, in the root help or in a
    // collection's help.
    std::string help = tree.app.Usage(*command, 80);
    EXPECT_EQ(help.find("cavallo"), std::string::npos);
    EXPECT_EQ(help.find("baseUrl"), std::string::npos);
  }
}

TEST(CommandLine, HelpLayoutOfADownload) {
  CommandTree tree;
  // At width 100, descriptions start at column 28 and wrap back to it. A flag whose placeholder
  // reaches that column puts its description on the next line. Defaults show after "=", repeatable
  // flags end in "...", and hidden flags are left out.
  EXPECT_EQ(tree.app.Usage(tree.collection("people")->download->command, 100),
            "usage: kavro people download [<flags>] <input>\n"
            "\n"
            "Download people data.\n"
            "\n"
            "Flags:\n"
            "      --help                Show context-sensitive help (also try --help-long and "
            "--help-man).\n"
            "      --version             Show application version.\n"
            "  -t, --token=TOKEN         API token to use for the HTTP requests. You can also "
            "specify it through\n"
            "                            the KTOKEN environment variable\n"
            "      --token-file=PATH     Read the API token from the first line of this file "
            "(\"-\": from standard\n"
            "                            input). Prefer it, or KTOKEN, to --token, whose value "
            "other local users\n"
            "                            can see in the process list\n"
            "  -s, --silent              Silent mode, don't print on the terminal.\n"
            "      --pb-refresh-rate=1s  How often to refresh the progress bar, default: 1s\n"
            "      --retry-interval=1s   How much time to wait before retrying an API request, "
            "default: 1s\n"
            "  -p, --packages=* ...      Package to retrieve, can be specified multiple times\n"
            "  -o, --output=output_<NOW>.json\n"
            "                            File where to write the results.\n"
            "  -r, --report=report_<NOW>.json\n"
            "                            File where to write the report.\n"
            "  -P, --pagesize=100000     Paginate output in files of PAGESIZE elements. Setting "
            "it to 0 disables\n"
            "                            pagination\n"
            "      --json                Print the result as one JSON document on standard "
            "output, and nothing\n"
            "                            else there\n"
            "\n"
            "Args:\n"
            "  <input>  Path of the input file with the tax codes.\n"
            "\n");
}

TEST(RunConfiguration, FixedValuesAndBaseUrlFallback) {
  ScopedEnv env({{"KTOKEN", "t"}, {"KAVRO_API_URL", std::nullopt}});
  CommandTree tree;
  ASSERT_EQ(tree.app.Parse({"--baseUrl", "", "--retry-interval", "250ms", "ping"}).outcome,
            Outcome::Run);
  // The global BaseUrl was typed as "", yet DefaultConfig falls back to the default address. The
  // other values are fixed, except the wait before a retry, which comes from --retry-interval.
  common::KAConf conf = common::DefaultConfig(tree.global);
  EXPECT_EQ(conf.BaseUrl, common::kDefaultBaseUrl);
  EXPECT_EQ(conf.HttpDefaultTimeout, 60 * base::kSecond);
  EXPECT_EQ(conf.MaxRetries, 3);
  EXPECT_EQ(conf.WaitBeforeRetry, 250 * base::kMillisecond);
  EXPECT_EQ(conf.NumWorkers, 4);
  EXPECT_EQ(conf.MaxLimit, 50);
}

TEST(Console, PeekableTokenShowsAtMostSixBytes) {
  // The first six bytes are kept and "****" is appended. A shorter token is shown whole, and an
  // empty one gives only the stars.
  EXPECT_EQ(common::GetPeekableToken("tok_SECRET123"), "tok_SE****");
  EXPECT_EQ(common::GetPeekableToken("abcd"), "abcd****");
  EXPECT_EQ(common::GetPeekableToken(""), "****");
}

}  // namespace
}  // namespace kavro
