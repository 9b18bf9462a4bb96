// The completion script in a real bash: it must hand the words to the binary and take its
// candidates back, and the documentation flags must write to standard output.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::testing {
namespace {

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

// A word as bash holds it, written as a literal of a bash script.
std::string bashLiteral(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Regression: names with blanks completed unescaped ("codes list.txt" then failed as two
// words), and escaped or quoted partial names completed nothing. The names come back as they
// are, and the script asks readline to quote them as file names, as it does for ls.
TEST(CompletionScript, BashCompletesNamesWithBlanksAndQuotesAsFileNames) {
  kavro::test::TempDir dir;
  for (const char* name : {"codes list.txt", "it's.csv", "plain.csv"}) {
    std::ofstream(dir.Path(name)) << "kavroId\n";
  }
  struct Case {
    std::string typed;  // the word being completed, as typed on the command line
    std::string replies;
    std::string options;  // what the script asked of compopt
  };
  const std::vector<Case> cases = {
      {"codes", "[codes list.txt]", "-o filenames "},
      {"codes\\ l", "[codes list.txt]", "-o filenames "},
      {"'codes l", "[codes list.txt]", "-o filenames "},
      {"\"codes", "[codes list.txt]", "-o filenames "},
      {"it\\'", "[it's.csv]", "-o filenames "},
      {"\"it'", "[it's.csv]", "-o filenames "},
      {"zz", "", "-o filenames "},
  };
  for (const Case& c : cases) {
    // compopt works only inside a completion that readline started; a function of that name
    // stands in for it and records what was asked.
    const std::string script =
        "compopt() { options+=\"$* \"; }\n"
        "source <(\"$KAVRO\" --completion-script-bash) || exit 9\n"
        "COMP_WORDS=(\"$KAVRO\" company upload -c alpha " +
        bashLiteral(c.typed) +
        ")\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_kavro_complete || exit 8\n"
        "printf '[%s]' \"${COMPREPLY[@]}\"\n"
        "printf '\\n%s' \"$options\"\n";
    std::map<std::string, std::string> env = kNoToken;
    env["KAVRO"] = KAVRO_BIN;
    ProcessResult r = RunProcess("/bin/bash", {"-c", script}, env, "", dir.Path(""));
    EXPECT_EQ(r.status, 0) << c.typed << "\n" << r.err;
    EXPECT_EQ(r.out, (c.replies.empty() ? "[]" : c.replies) + "\n" + c.options) << c.typed;
  }
}

// An interactive shell on a terminal of its own: what the line editor itself puts on the line,
// after the script has handed it the candidates, is the point.
class TerminalShell {
 public:
  TerminalShell(const std::vector<std::string>& command, const std::string& workDir,
                const std::string& binDir) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      ::setenv("PATH", (binDir + ":/usr/bin:/bin").c_str(), 1);
      ::setenv("HOME", workDir.c_str(), 1);
      ::setenv("TERM", "dumb", 1);
      ::setenv("INPUTRC", "/dev/null", 1);
      ::setenv("PS1", "$ ", 1);
      ::setenv("KTOKEN", "", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TerminalShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // Types `keys` and reads what the terminal shows until `until` appears (10 s at most).
  std::string Type(const std::string& keys, const std::string& until) {
    if (::write(fd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return "";
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<size_t>(n));
    }
    return shown;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// Names with blanks and quotes typed at a real prompt and completed with Tab: the completed line,
// read back by the shell, names the file, whatever quoting the word was begun with. `setup`
// loads the completion and binds Ctrl-T to print the line's last word as the shell reads it,
// between << and >>, and to clear the line.
void checkPromptCompletion(const std::vector<std::string>& shell, const std::string& setup) {
  kavro::test::TempDir dir;
  std::filesystem::create_directory(dir.Path("my dir"));
  for (const char* name : {"codes list.txt", "it's.csv", "say \"hi\".csv", "my dir/a b.txt"}) {
    std::ofstream(dir.Path(name)) << "kavroId\n";
  }
  TerminalShell terminal(shell, dir.Path(""),
                         std::filesystem::path(KAVRO_BIN).parent_path().string());
  ASSERT_TRUE(terminal.started());
  // RE""ADY keeps the echo of the typed command from matching.
  const std::string ready = terminal.Type(setup + "echo RE\"\"ADY\n", "READY\r\n");
  ASSERT_NE(ready.find("READY\r\n"), std::string::npos) << ready;
  struct Case {
    std::string typed;  // then Tab
    std::string word;   // the completed word, as the shell reads it
  };
  const std::vector<Case> cases = {
      {"cod\t", "codes list.txt"},
      {"codes\\ l\t", "codes list.txt"},
      {"'codes l\t", "codes list.txt"},
      {"\"cod\t", "codes list.txt"},
      {"it\t", "it's.csv"},
      {"sa\t", "say \"hi\".csv"},
      {"my\t\t", "my dir/a b.txt"},
  };
  for (const Case& c : cases) {
    const std::string shown =
        terminal.Type("kavro company upload -c alpha " + c.typed + "\x14", ">>");
    const size_t begin = shown.find("<<");
    ASSERT_NE(begin, std::string::npos) << shell[0] << " " << c.typed << ": " << shown;
    EXPECT_EQ(shown.substr(begin + 2, shown.find(">>", begin) - begin - 2), c.word)
        << shell[0] << " " << c.typed << ": " << shown;
  }
}

TEST(CompletionScript, BashPromptCompletesNamesThatTheShellReadsBack) {
  // <""< keeps the echo of the binding from matching.
  checkPromptCompletion({"/bin/bash", "--norc", "--noprofile", "-i"},
                        "source <(kavro --completion-script-bash)\n"
                        "bind -x '\"\\C-t\": eval \"w=($READLINE_LINE)\"; "
                        "printf \"\\n<\"\"<%s>>\\n\" \"${w[-1]}\"; READLINE_LINE='\n");
}

TEST(CompletionScript, ZshPromptCompletesNamesThatTheShellReadsBack) {
  if (!std::filesystem::exists("/usr/bin/zsh"))
    GTEST_SKIP() << "no zsh (scripts/setup installs it)";
  checkPromptCompletion({"/usr/bin/zsh", "-f", "-i"},
                        "autoload -U compinit; compinit -u -D\n"
                        "source <(kavro --completion-script-zsh)\n"
                        "showWord() { zle -I; print -r -- \"<\"\"<${(Q)${(z)BUFFER}[-1]}>>\"; "
                        "BUFFER= }; zle -N showWord; bindkey '^T' showWord\n");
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
