// The built binary: which stream each kind of output goes to, and the exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace kavro::testing {
namespace {

// Each invocation must print nothing on standard output, something on standard error, and exit 0;
// the last case shows that a token with no command still does so.
TEST(Binary, HelpAndVersionGoToStandardErrorWithStatusZero) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, {"--version"}, {"help", "people"}, {"-t", "x"}}) {
    ProcessResult r = RunKavro(words, kNoToken);
    EXPECT_EQ(r.status, 0) << words[0];
    EXPECT_EQ(r.out, "") << words[0];
    EXPECT_FALSE(r.err.empty()) << words[0];
  }
  // The version text is compared exactly, so this test changes together with the program's version
  // string.
  EXPECT_EQ(RunKavro({"--version"}, kNoToken).err, "0.3.3\n");
}

TEST(Binary, ErrorLineNamesTheProgramAsInvoked) {
  // The last argument is the name the binary is started under, and the error prefix "kv:" must
  // come from it; with kNoToken as environment no token is supplied, so the required flag is
  // missing.
  ProcessResult r = RunProcess(KAVRO_BIN, {"ping"}, kNoToken, "", "", "/some/where/kv");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kv: error: required flag --token not provided, try --help\n");
}

TEST(Binary, TheHiddenCommandPrintsTheHorseOrNothing) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "kavro-cavallo-test";
  std::filesystem::create_directories(dir);
  // Removing a horse.txt left by an earlier run makes the first case start with no file.
  std::filesystem::remove(dir / "horse.txt");
  ProcessResult none = RunKavro({"-t", "x", "cavallo"}, kNoToken, "", dir.string());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "");
  // The file ends without a newline, so the expected text shows it is printed byte for byte with
  // nothing added.
  std::ofstream(dir / "horse.txt", std::ios::binary) << "  /\\\n no newline at end";
  ProcessResult horse = RunKavro({"-t", "x", "cavallo"}, kNoToken, "", dir.string());
  EXPECT_EQ(horse.status, 0);
  EXPECT_EQ(horse.err, "  /\\\n no newline at end");
  EXPECT_EQ(horse.out, "");
  // A horse.txt that cannot be read prints nothing either, and no reason of the library.
  std::filesystem::remove(dir / "horse.txt");
  // A directory under that name makes the read fail, which must still print nothing and exit 0.
  std::filesystem::create_directory(dir / "horse.txt");
  ProcessResult folder = RunKavro({"-t", "x", "cavallo"}, kNoToken, "", dir.string());
  EXPECT_EQ(folder.status, 0);
  EXPECT_EQ(folder.err, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavro::testing
