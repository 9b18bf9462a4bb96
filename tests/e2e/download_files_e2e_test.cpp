// The built binary downloading into pipes and under signals and limits: every way out ends the
// process in time and leaves no file that looks whole but is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/sandbox_process.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

// `count` well-formed codes: most of them have a record in the sandbox.
std::string codeList(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "RSSMR";
    text += static_cast<char>('A' + i % 26);
    text += std::to_string(10 + i % 90);
    text += static_cast<char>('A' + (i / 26) % 26);
    text += "01H" + std::to_string(100 + i % 900);
    text += static_cast<char>('A' + (i / 900) % 26);
    text += "\n";
  }
  return text;
}

// A kavro child whose standard output is a pipe the test holds, SIGPIPE at its default action
// as a shell would start it.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output

  // Waits up to `limit` for the child to end; kills it when it does not. Returns the raw
  // wait status, or -1 when it had to be killed.
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
};

Child startKavro(const std::vector<std::string>& args, const fs::path& dir,
                 const std::string& stdinPath = "/dev/null",
                 const std::string& errPath = "/dev/null") {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  std::vector<std::string> words = {KAVRO_BIN};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string input = (dir / stdinPath).string();
  const std::string errors = errPath;
  const std::string work = dir.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int signal : {SIGPIPE, SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
    const int in = ::open(input.c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::dup2(ends[1], 1);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::close(ends[0]);
    ::close(ends[1]);
    if (::chdir(work.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  return {pid, ends[0]};
}

// Reads up to `n` bytes from `fd`, waiting at most `limit` for them.
std::string readSome(int fd, size_t n, std::chrono::seconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t r = ::read(fd, buffer, std::min(sizeof buffer, n - got.size()));
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

class DownloadFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory of this process's own: the same test run at once from another build or
    // worktree would otherwise see this run's files, and this one its files.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // The files in the run's directory; a list of codes left to do (which the run may keep, and
  // which says itself whether it is whole) is not counted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().ends_with(".retry.txt")) continue;
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> args(const SandboxProcess& sandbox, std::vector<std::string> extra) {
    std::vector<std::string> words = {"--baseUrl", sandbox.url(), "-t",      sandbox.token(),
                                      "-s",        "people",      "download"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  kavro::test::TempDir tmp_;  // removed with everything in it after the test
  fs::path dir_;
};

// The reader of standard output goes away after 20 bytes: the run ends at once by the broken
// pipe, whichever way standard output is named, and leaves no report behind.
TEST_F(DownloadFilesE2E, AReaderThatQuitsEndsTheRun) {
  SandboxProcess sandbox;
  ASSERT_FALSE(sandbox.url().empty());
  std::ofstream(dir_ / "codes.txt") << codeList(3000);
  struct Case {
    std::vector<std::string> words;
    std::string stdinPath;
  };
  const std::vector<Case> cases = {
      {{"-o", "/dev/stdout", "-r", "report.json", "codes.txt"}, "/dev/null"},
      {{"-o", "-", "-r", "report.json", "codes.txt"}, "/dev/null"},
      {{"-o", "-", "-P", "100", "-r", "report.json", "-"}, "codes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words.back());
    Child child = startKavro(args(sandbox, c.words), dir_, c.stdinPath);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(readSome(child.out, 20, std::chrono::seconds(30)).substr(0, 10), "{\"items\":[");
    ::close(child.out);
    const int status = child.wait(std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "still running after its reader went away";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_EQ(files(), std::vector<std::string>{"codes.txt"});
  }
}

// A reader that stays but stops reading: one SIGTERM still ends the process, with no file of
// the run left.
TEST_F(DownloadFilesE2E, OneSigtermEndsARunStuckOnItsOutput) {
  SandboxProcess sandbox;
  ASSERT_FALSE(sandbox.url().empty());
  std::ofstream(dir_ / "codes.txt") << codeList(3000);
  Child child = startKavro(args(sandbox, {"-o", "-", "-r", "report.json", "codes.txt"}), dir_);
  ASSERT_GT(child.pid, 0);
  EXPECT_FALSE(readSome(child.out, 10, std::chrono::seconds(30)).empty());
  // Long enough for the pipe to fill and the writer to block.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(child.pid, SIGTERM);
  const int status = child.wait(std::chrono::seconds(40));
  ::close(child.out);
  ASSERT_NE(status, -1) << "SIGTERM did not end the process";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(files(), std::vector<std::string>{"codes.txt"});
}

// A malformed line after thousands of codes ends the run at once: only whole pages completed
// before it exist, no page is left half-written or under a temporary name, no report, and
// nothing on either stream reads as a normal end before the fatal line.
TEST_F(DownloadFilesE2E, AFatalInputErrorEndsTheRunAtOnce) {
  SandboxProcess sandbox;
  ASSERT_FALSE(sandbox.url().empty());
  const std::string page = R"("limit":1000,"offset":)";
  const std::vector<std::string> inputs = {codeList(10000) + "X\"y\n", "A\nB\"x\n"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    for (const std::string& name : files()) fs::remove(dir_ / name);
    std::ofstream(dir_ / "codes.txt") << input;
    std::vector<std::string> words = {"--baseUrl",
                                      sandbox.url(),
                                      "-t",
                                      sandbox.token(),
                                      "--retry-interval",
                                      "1ms",
                                      "people",
                                      "download",
                                      "-o",
                                      "out.json",
                                      "-r",
                                      "report.json",
                                      "-P",
                                      "1000",
                                      "codes.txt"};
    ProcessResult run = RunKavro(words, {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}}, "", dir_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("wrote"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("terminating"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("bare \" in non-quoted-field"), std::string::npos) << run.err;
    for (const std::string& name : files()) {
      if (name == "codes.txt") continue;
      // Only numbered pages, each whole: 1000 items and its closing meta.
      ASSERT_TRUE(name.starts_with("out.") && name != "out.json") << name;
      std::ifstream in(dir_ / name, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_NE(text.str().find(R"("meta":{"count":1000,)" + page), std::string::npos) << name;
      EXPECT_TRUE(text.str().ends_with("}}")) << name;
    }
  }
}

// Under a file-size limit a write fails instead of the process dying by SIGXFSZ: the run ends
// through its error path with status 1, and no page, report or chunk of the user's rows is
// left in the working directory or in TMPDIR.
TEST_F(DownloadFilesE2E, AFileSizeLimitFailsTheRunAndRemovesItsFiles) {
  SandboxProcess sandbox;
  ASSERT_FALSE(sandbox.url().empty());
  std::ofstream(dir_ / "codes.txt") << codeList(3000);
  {
    std::ofstream rows(dir_ / "rows.csv");
    rows << "kavroId,name\n";
    for (int i = 0; i < 3000; ++i) rows << "ACME-" << i << ",Company number " << i << "\n";
  }
  fs::create_directories(dir_ / "tmp");
  const std::string common = "exec '" KAVRO_BIN "' --baseUrl " + sandbox.url() + " -t " +
                             sandbox.token() + " --retry-interval 1ms -s ";
  struct Case {
    const char* name;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"download", "people download -P 0 -o out.json -r report.json codes.txt"},
      {"download, pages", "people download -P 500 -o out.json -r report.json codes.txt"},
      {"upload", "company upload -c demo-companies --append -r report.json rows.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 40 blocks: far less than the output or one chunk file, more than the program itself needs.
    ProcessResult run =
        RunProcess("/bin/sh", {"-c", "ulimit -f 40; " + common + c.command},
                   {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}, {"TMPDIR", (dir_ / "tmp").string()}}, "",
                   dir_.string());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("File too large"), std::string::npos) << run.out << run.err;
    for (const std::string& name : files()) {
      // Whole pages written before the limit was reached may stay.
      const bool page = name.starts_with("out.") && name != "out.json";
      // A failed upload reports what it settled (here nothing: no chunk could be written).
      const bool uploadReport = std::string_view(c.name) == "upload" && name == "report.json";
      EXPECT_TRUE(name == "codes.txt" || name == "rows.csv" || name == "tmp" || page ||
                  uploadReport)
          << name;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    fs::remove(dir_ / "report.json");
  }
}

// A first Ctrl-C during slow lookups says what it waits for and abandons the exchanges under
// way instead of waiting for their answers.
TEST_F(DownloadFilesE2E, AFirstInterruptAbandonsTheLookupsUnderWay) {
  SandboxProcess sandbox("tok_SANDBOX_1", {"--latency", "30s"});
  ASSERT_FALSE(sandbox.url().empty());
  std::ofstream(dir_ / "codes.txt") << codeList(100);  // two batches, both under way at once
  const std::string errPath = dir_.string() + ".err";
  std::vector<std::string> words = args(sandbox, {"-o", "out.json", "-r", "r.json", "codes.txt"});
  Child child = startKavro(words, dir_, "/dev/null", errPath);
  ASSERT_GT(child.pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(child.pid, SIGINT);
  // Far less than the service's 30 s per answer.
  const int status = child.wait(std::chrono::seconds(15));
  ::close(child.out);
  ASSERT_NE(status, -1) << "still waiting for the answers";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  std::ifstream in(errPath);
  std::stringstream err;
  err << in.rdbuf();
  fs::remove(errPath);
  EXPECT_NE(
      err.str().find("stopping: waiting for 2 requests in flight; Ctrl-C again to stop at once\n"),
      std::string::npos)
      << err.str();
}

}  // namespace
}  // namespace kavro::testing
