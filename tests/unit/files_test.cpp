// Output files and temporary files: permissions, truncation, and that no temporary file
// outlives its owner, a fatal exit or a signal.
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/log.hpp"
#include "support/read_file.hpp"

namespace kavro::base {
namespace {

namespace fs = std::filesystem;

// The earlier content is longer than the new one, so leftover bytes would show if WriteFile did
// not truncate.
TEST(Files, WriteFileTruncatesAndReportsErrors) {
  fs::path dir = fs::temp_directory_path() / "kavro-files-test";
  fs::create_directories(dir);
  std::string path = (dir / "out.json").string();
  std::ofstream(path) << "a much longer earlier content";
  size_t written = 0;
  ASSERT_FALSE(WriteFile(path, "{}", written));
  // `written` counts the bytes written, 2 for "{}".
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(testing::ReadFile(path), "{}");

  // The parent directory does not exist, so the open fails.
  Error err = WriteFile((dir / "missing" / "r.json").string(), "{}", written);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("No such file or directory"), std::string::npos);
  // `written` is reset to 0 on failure rather than keeping the earlier 2.
  EXPECT_EQ(written, 0u);
  fs::remove_all(dir);
}

// The final name holds the earlier file until the new one is whole, and never a part of one.
TEST(Files, AtomicFileAppearsOnlyWhole) {
  fs::path dir = fs::temp_directory_path() / "kavro-files-atomic";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "list.txt").string();
  std::ofstream(path) << "old\n";
  // Counts the directory entries, which shows whether a temporary name exists next to the final
  // one.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names.size();
  };
  {
    AtomicFile file;
    ASSERT_FALSE(file.Create(path));
    ASSERT_FALSE(file.Write(std::string(10000, 'x')));
    EXPECT_EQ(testing::ReadFile(path), "old\n");
    // While the file is being written, the data sits under a second name and the final name still
    // reads "old".
    EXPECT_EQ(entries(), 2u);
  }  // dropped unfinished: the old file stands, the temporary name is gone
  EXPECT_EQ(testing::ReadFile(path), "old\n");
  EXPECT_EQ(entries(), 1u);

  AtomicFile file;
  ASSERT_FALSE(file.Create(path));
  ASSERT_FALSE(file.Write("new\n"));
  // Commit moves the new content onto the final name, leaving a single entry.
  ASSERT_FALSE(file.Commit());
  EXPECT_EQ(testing::ReadFile(path), "new\n");
  EXPECT_EQ(file.written(), 4u);
  EXPECT_EQ(entries(), 1u);

  // Not a regular file: written in place, never renamed over.
  AtomicFile devNull;
  // A character device cannot be swapped by rename, so the file is written where it is.
  ASSERT_FALSE(devNull.Create("/dev/null"));
  ASSERT_FALSE(devNull.Write("gone"));
  ASSERT_FALSE(devNull.Commit());
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  // /dev/null is still a character device afterward, so Commit did not rename anything over it.
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  AtomicFile missing;
  Error err = missing.Create((dir / "no" / "r.json").string());
  ASSERT_TRUE(err);
  // The error names the path it could not create.
  EXPECT_NE(err.text().find("no/r.json: No such file or directory"), std::string::npos)
      << err.text();
  fs::remove_all(dir);
}

TEST(Files, TempFileIsPrivateAndGoesWithItsOwner) {
  std::string path;
  {
    TempFile file;
    // A non-empty error from Create fails the test; no error means the file exists.
    ASSERT_FALSE(TempFile::Create(fs::temp_directory_path().string(), "kavro-test-", file));
    path = file.path();
    ASSERT_FALSE(file.Write("key,kavroId\n"));
    ASSERT_FALSE(file.Close());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner can read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::ReadFile(path), "key,kavroId\n");
    // Moving the file passes ownership to `moved`; the file is removed once, when `moved` goes out
    // of scope.
    TempFile moved = std::move(file);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

// Each EXPECT_EXIT body runs in a child process; `_Exit(3)` marks a failed Create and `_Exit(4)` a
// signal that did not kill. Afterward the directory must hold no "chunk-" file.
TEST(Files, TempFileIsRemovedOnExitAndOnSignal) {
  fs::path dir = fs::temp_directory_path() / "kavro-files-exit";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Exit with code 1 still deletes the temp file, and the logged text reaches standard error.
  EXPECT_EXIT(
      {
        StdioConsole console(false);
        TempFile file;
        if (TempFile::Create(dir.string(), "chunk-", file)) std::_Exit(3);
        Log(console, "input broke");
        Exit(console, 1);
      },
      ::testing::ExitedWithCode(1), "input broke");
  // With cleanup installed, SIGTERM deletes the file and still kills the process by that signal.
  EXPECT_EXIT(
      {
        InstallTempFileCleanup();
        TempFile file;
        if (TempFile::Create(dir.string(), "chunk-", file)) std::_Exit(3);
        std::raise(SIGTERM);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // `rfind` with position 0 tests for the prefix, so no leftover file may start with "chunk-".
    EXPECT_NE(entry.path().filename().string().rfind("chunk-", 0), 0u) << entry.path();
  }
  fs::remove_all(dir);
}

// Output piped into a reader that quits early, a closed terminal, a quit key: each ends the run.
TEST(Files, TempFileIsRemovedOnBrokenPipeHangUpAndQuit) {
  fs::path dir = fs::temp_directory_path() / "kavro-files-signals";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // In each case the process must still die by the same signal after the cleanup has run.
  for (int signal : {SIGPIPE, SIGHUP, SIGQUIT}) {
    EXPECT_EXIT(
        {
          // As a fresh process has it: other tests of this binary ignore SIGPIPE.
          std::signal(signal, SIG_DFL);
          InstallTempFileCleanup();
          TempFile file;
          if (TempFile::Create(dir.string(), "chunk-", file)) std::_Exit(3);
          struct rlimit noCore {};
          ::setrlimit(RLIMIT_CORE, &noCore);
          if (signal == SIGPIPE) {
            int ends[2];
            // Writing to a pipe whose read end is closed raises SIGPIPE.
            if (::pipe(ends) != 0) std::_Exit(5);
            ::close(ends[0]);
            (void)!::write(ends[1], "row\n", 4);
          } else {
            std::raise(signal);
          }
          std::_Exit(4);
        },
        ::testing::KilledBySignal(signal), "")
        << strsignal(signal);
  }
  // A signal the process was started with ignored (nohup) does not end it.
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        InstallTempFileCleanup();
        std::raise(SIGHUP);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_NE(entry.path().filename().string().rfind("chunk-", 0), 0u) << entry.path();
  }
  fs::remove_all(dir);
}

// Each read starts from "stale" so the test shows what a failure leaves in the output.
TEST(Files, ReadSmallFileReadsAtMostItsLimit) {
  fs::path dir = fs::temp_directory_path() / "kavro-files-small";
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "four") << "1234";
  fs::create_symlink("/dev/zero", dir / "endless");
  struct Case {
    std::string name;
    bool ok;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"four", true, "1234"},  // exactly the limit
      {"folder", false, ""},   // read fails: a directory
      {"endless", false, ""},  // never ends
      {"missing", false, ""},
  };
  for (const Case& c : cases) {
    std::string bytes = "stale";
    // The limit is 4 bytes, so a 4-byte file fits exactly.
    Error err = ReadSmallFile((dir / c.name).string(), 4, bytes);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.text();
    // On any failure the output is emptied, and the endless /dev/zero fails instead of being cut
    // to 4 bytes.
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavro::base
