// The upload workflow against a fake service: chunk files, version choice, the report of
// rejected keys, and what is left after a failure.
#include "collection/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "base/csv.hpp"
#include "base/files.hpp"
#include "common/upload/workflow.hpp"
#include "company/company.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/json_text.hpp"
#include "support/run_command.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::common {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::CanonicalJson;
using kavro::testing::CommandRun;
using kavro::testing::FakeService;
using kavro::testing::RecordedRequest;
using kavro::testing::RunCommand;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

CustomDataInputItem item(std::string key, ItemData data = {}) {
  return {std::move(key), std::move(data)};
}

// Chunk files go to a directory of the test's own.
class UploadChunkFile : public ::testing::Test {
 protected:
  kavro::test::TempDir dir;
  std::string oldTmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
  void SetUp() override { setenv("TMPDIR", dir.Path("").c_str(), 1); }
  void TearDown() override {
    if (oldTmp.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmp.c_str(), 1);
    }
  }
};

TEST_F(UploadChunkFile, HeaderOrderQuotingAndMissingValues) {
  struct Case {
    const char* name;
    Chunk items;
    std::string expected;
  };
  const Case cases[] = {
      {"columns sorted after key",
       {item("K1", {{"b", "2"}, {"a", "1"}, {"c", "3"}}), item("K2", {{"c", "z"}, {"a", "x"}})},
       "key,a,b,c\nK1,1,2,3\nK2,x,,z\n"},
      {"perimeter: the key column only",
       {item("K1", {{"kavroId", "K1"}}), item("K2", {{"kavroId", "K2"}})},
       "key,kavroId\nK1,K1\nK2,K2\n"},
      {"quoting",
       {item("K,1", {{"v", "a \"q\" b"}}), item(" K2", {{"v", "\\."}}), item("K3", {{"v", "x\ny"}}),
        item("K4", {{"v", "cr\r"}}), item("K5", {{"v", "\\.x"}}), item("K6", {{"v", "\tlead"}}),
        item("K7", {{"v", "trail "}}), item("K8", {{"v", "\xc2\xa0nbsp"}})},
       "key,v\n\"K,1\",\"a \"\"q\"\" b\"\n\" K2\",\"\\.\"\nK3,\"x\ny\"\nK4,\"cr\r\"\nK5,\\.x\n"
       "K6,\"\tlead\"\nK7,trail \nK8,\"\xc2\xa0nbsp\"\n"},
  };
  for (const Case& c : cases) {
    base::TempFile file;
    ASSERT_FALSE(PrepareFile(c.items, file)) << c.name;
    EXPECT_TRUE(std::filesystem::path(file.path()).filename().string().starts_with("file_upload"));
    EXPECT_EQ(std::filesystem::path(file.path()).parent_path(),
              std::filesystem::path(dir.Path("")).parent_path());
    EXPECT_EQ(std::filesystem::status(file.path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(readFile(file.path()), c.expected) << c.name;
  }
  EXPECT_TRUE(filesIn(dir.Path("")).empty());
}

// The fast paths for plain and quoted fields must write what the general rule writes, wherever
// the character that decides lies: in the first 16 bytes, in a later block or in the tail.
TEST_F(UploadChunkFile, FieldsAreWrittenAsTheGeneralQuotingRuleWrites) {
  const std::string long16 = "0123456789abcdef";
  const std::vector<std::string> values = {
      "plain",
      long16,
      long16 + long16 + "tail",
      long16 + ",",
      long16 + long16 + "\"x\"",
      "a\"b\"\"c",
      "\"",
      "\"\"",
      long16 + "\r",
      "line\nbreak",
      " leading blank",
      "\xC2\xA0no-break space first",
      "\xC3\xA9t\xC3\xA9",
      "\\.",
      "\\.x",
      std::string("nul\0inside", 10),
      "trailing blank ",
  };
  Chunk items;
  std::string expected = "key,v\n";
  for (const std::string& value : values) {
    items.push_back(item("K", {{"v", value}}));
    base::AppendCsvRecord(expected, {"K", value});
  }
  base::TempFile file;
  ASSERT_FALSE(PrepareFile(items, file));
  EXPECT_EQ(readFile(file.path()), expected);
  file.Remove();
}

TEST_F(UploadChunkFile, SizeLimitIsOneMebibyteInclusive) {
  // "key,v\n" is 6 bytes, each record "K,<value>\n" 3 bytes plus its value.
  for (std::int64_t size : {kMaxChunkFileBytes, kMaxChunkFileBytes + 1}) {
    std::int64_t valueBytes = size - 6 - 3;
    Chunk items = {item("K", {{"v", std::string(static_cast<size_t>(valueBytes), 'x')}})};
    base::TempFile file;
    base::Error err = PrepareFile(items, file);
    if (size == kMaxChunkFileBytes) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), fmt::format("Can't process a chunk of size {} bytes (path: {})\n", size,
                                        file.path()));
    }
    EXPECT_TRUE(std::filesystem::exists(file.path()));  // the caller removes it
  }
  EXPECT_TRUE(filesIn(dir.Path("")).empty());
}

// The options of one upload command, the fake service and a scratch directory that takes the
// chunk files. The command runs in this process; its output and outcome are checked.
class WorkflowCommand : public ::testing::Test {
 protected:
  kavro::test::TempDir dir;
  kavro::testing::GlobalOptions global;
  std::string input = dir.Path("in.csv");
  std::string report = dir.Path("report.json");
  std::string tmp = dir.Path("tmp");
  std::string portfolio = "alpha";
  bool append = false;
  std::string versionId;
  bool forceDelete = false;
  std::int64_t maxBytes = 700000;
  bool dryRun = false;
  bool json = false;
  UploadArgs args{{global.args, &input, nullptr, &report},
                  portfolio,
                  append,
                  versionId,
                  forceDelete,
                  maxBytes,
                  dryRun,
                  json};
  std::string versions = R"([{"version":"4","status":"new","active":false},)"
                         R"({"version":"3","status":"enabled","active":true}])";
  std::function<CannedAnswer(int)> bulk = [](int) {
    return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
  };
  FakeService service;  // last: stopped before the members its responder reads

  std::optional<std::string> oldTmp;

  void TearDown() override {
    if (oldTmp) {
      ::setenv("TMPDIR", oldTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  void SetUp() override {
    if (const char* before = std::getenv("TMPDIR")) oldTmp = before;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    global.baseUrl = service.url();
    global.silent = true;
    std::filesystem::create_directory(tmp);
    service.Respond([this](const RecordedRequest& r) {
      if (r.path.ends_with("/bulk")) return bulk(bulkCount(r));
      if (r.path.ends_with("/versions") || r.path.ends_with("/increase")) {
        return CannedAnswer{
            200, R"({"item":{"id":"alpha","versions":)" + versions + "}}", "application/json", {}};
      }
      return CannedAnswer{200, R"({"error":false})", "application/json", {}};
    });
  }

  int bulkCount(const RecordedRequest&) {
    int n = 0;
    for (const RecordedRequest& r : service.requests()) n += r.path.ends_with("/bulk") ? 1 : 0;
    return n;
  }

  void writeInput(const std::string& text) {
    std::size_t written = 0;
    ASSERT_FALSE(base::WriteFile(input, text, written));
  }

  // Runs the company entry, its chunk files going to `tmp`.
  CommandRun upload(const std::string& answers = "") {
    return RunCommand([&](base::Console& console) {
      std::istringstream in(answers);
      KavroApiClient client =
          NewKavroApiClient(DefaultConfig(global.args), "/v2/company", "company", NoKey);
      InputProcessor processor = NewInputProcessor(company::kCollectionType.transformKey, input,
                                                   "valid", true, base::Duration::zero());
      return UploadOutcome(ExecuteGenericUpload(args, client, processor, console, in));
    });
  }

  std::vector<RecordedRequest> bulkRequests() {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : service.requests()) {
      if (r.path.ends_with("/bulk")) out.push_back(r);
    }
    return out;
  }

  std::string part(const RecordedRequest& r, const std::string& name) {
    for (const auto& p : r.parts) {
      if (p.name == name) return p.content;
    }
    return "<none>";
  }
};

TEST_F(WorkflowCommand, VersionChoice) {
  struct Case {
    const char* name;
    bool append;
    std::string versionId;
    std::string versions;
    int exitCode;
    std::string out;
    std::string err;
    std::string versionPart;  // "<none>" when the part is absent; "" when nothing was sent
  };
  const std::string twoVersions = R"([{"version":"4","status":"new","active":false},)"
                                  R"({"version":"3","status":"enabled","active":true}])";
  const Case cases[] = {
      {"enabled version by id", false, "3", twoVersions, 0, "", "Using custom data version:  3\n",
       "3"},
      {"version by id in status new", false, "4", twoVersions, 1,
       "ERROR:\n Version '4' is in status 'new', you can only upload data in version with status "
       "'enabled'\n\n",
       "", ""},
      {"unknown version", false, "9", twoVersions, 1, "ERROR:\n Version not found\n", "", ""},
      {"version listed twice, one copy deleted", false, "3",
       R"([{"version":"3","status":"deleted","active":false},)"
       R"({"version":"3","status":"enabled","active":true}])",
       1,
       "ERROR:\n Version '3' is in status 'deleted', you can only upload data in version with "
       "status 'enabled'\n\n",
       "", ""},
      {"append: the newest listed version", true, "", twoVersions, 0, "",
       "Using custom data version:  4\n", "<none>"},
      {"append without versions", true, "", "[]", 1,
       "ERROR:\n Collection 'alpha' has no version to append to\n", "", ""},
      {"new version, enabled by retention", false, "", twoVersions, 0, "", "", "<none>"},
  };
  writeInput("kavroId,name\nACME,Acme\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    append = c.append;
    versionId = c.versionId;
    versions = c.versions;
    std::size_t before = bulkRequests().size();
    CommandRun run = upload();
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    std::vector<RecordedRequest> sent = bulkRequests();
    if (c.versionPart.empty()) {
      EXPECT_EQ(sent.size(), before);
      EXPECT_FALSE(std::filesystem::exists(report));
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(part(sent.back(), "version"), c.versionPart);
      EXPECT_EQ(part(sent.back(), "file"), "key,kavroId,name\nACME,ACME,Acme\n");
    }
    std::filesystem::remove(report);
  }
  EXPECT_TRUE(filesIn(tmp).empty());
}

TEST_F(WorkflowCommand, RefusedChunkSizeSendsNothing) {
  writeInput("kavroId\nACME\n");
  maxBytes = 0;
  CommandRun run = RunCommand([&](base::Console& console) {
    return collection::ExecuteUpload(DefaultConfig(global.args), company::kCollectionType, args,
                                     console);
  });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "ERROR:\n ChunkOfMaxBytes must use a chunksize greater than 0\n");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(WorkflowCommand, ReportListsTenOfTwelveRejectedKeys) {
  std::string rows = "kavroId,name\n";
  std::string errors;
  for (int i = 1; i <= 14; ++i) rows += fmt::format("K{:02},n{}\n", i, i);
  for (int i = 1; i <= 12; ++i) {
    errors += fmt::format(R"({}"K{:02}":"bad key {}")", i == 1 ? "" : ",", i, i);
  }
  rows += "K01,again\n";
  writeInput(rows);
  bulk = [&](int) {
    return CannedAnswer{200, R"({"errors":{)" + errors + "}}", "application/json", {}};
  };
  CommandRun run = upload();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // Silent: only the error list, ten of its lines and the pointer to the report.
  std::string expected = "\nThere were 12 errors!\n";
  for (int i = 1; i <= 10; ++i)
    expected += fmt::format("{:>14}: bad key {}\n", fmt::format("K{:02}", i), i);
  expected += "...\n\nCheck " + report + " for the complete list\n";
  EXPECT_EQ(run.out, expected);
  std::string json = readFile(report);
  EXPECT_NE(json.find(R"("K12": "bad key 12")"), std::string::npos);
  EXPECT_NE(json.find(R"("K01": "invalid")"), std::string::npos);
  EXPECT_NE(json.find(R"("K13": "valid")"), std::string::npos);
  EXPECT_NE(json.find("\"meta\": {\n        \"duplicate\": 1,\n        \"input_size\": 27,\n"
                      "        \"invalid\": 12,\n        \"valid\": 14\n    }"),
            std::string::npos)
      << json;
}

TEST_F(WorkflowCommand, FailedSecondChunkStopsWithoutReport) {
  std::string rows = "kavroId,name\n";
  for (int i = 0; i < 200; ++i) rows += fmt::format("KEY{:04},some company name\n", i);
  writeInput(rows);
  maxBytes = 1000;  // several chunks
  bulk = [](int n) {
    return n == 1 ? CannedAnswer{200, R"({"errors":{}})", "application/json", {}}
                  : CannedAnswer{400, R"({"error":true})", "application/json", {}};
  };
  CommandRun run = upload();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "ERROR:\n Bad Request\n");
  EXPECT_EQ(bulkRequests().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_TRUE(filesIn(tmp).empty());
}

TEST_F(WorkflowCommand, JsonSummaryIsTheOneDocumentOnStandardOutput) {
  struct Case {
    const char* name;
    bool silent;
    bool dryRun;
    std::function<CannedAnswer(int)> bulk;
    int exitCode;
    std::string document;  ///< compared once parsed; "<report>" and "<retry>" stand for paths
    std::string errHas;    ///< what standard error must hold
  };
  const auto taken = [](int) {
    return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
  };
  const std::vector<Case> cases = {
      {"every key taken, the summary moves to standard error", false, false, taken, 0,
       R"({"collection":"alpha","complete":true,"counts":{"duplicate":1,"input_size":202,)"
       R"("valid":201},"dry_run":false,"error":null,"keys_left":0,"report":"<report>",)"
       R"("retry_list":null,"version":"4"})",
       "Input processed:\n"},
      {"keys turned down: their list moves to standard error", true, false,
       [](int n) {
         return n == 1 ? CannedAnswer{200,
                                      R"({"errors":{"KEY0001":"bad key"}})",
                                      "application/json",
                                      {}}
                       : CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
       },
       0,
       R"({"collection":"alpha","complete":true,"counts":{"duplicate":1,"input_size":203,)"
       R"("invalid":1,"valid":201},"dry_run":false,"error":null,"keys_left":0,)"
       R"("report":"<report>","retry_list":null,"version":"4"})",
       "There were 1 errors!\n"},
      {"second chunk failed: no report, the rest listed", true, false,
       [](int n) {
         return n == 1 ? CannedAnswer{200, R"({"errors":{}})", "application/json", {}}
                       : CannedAnswer{400, R"({"error":true})", "application/json", {}};
       },
       1,
       R"({"collection":"alpha","complete":false,"counts":{},"dry_run":false,)"
       R"("error":"Bad Request","keys_left":<left>,"report":null,"retry_list":"<retry>",)"
       R"("version":"4"})",
       "ERROR:\n Bad Request\n"},
      {"dry run: no version written", true, true, taken, 0,
       R"({"collection":"alpha","complete":true,"counts":{"duplicate":1,"input_size":202,)"
       R"("valid":201},"dry_run":true,"error":null,"keys_left":0,"report":"<report>",)"
       R"("retry_list":null,"version":null})",
       ""},
  };
  std::string rows = "kavroId,name\n";
  for (int i = 0; i < 201; ++i) rows += fmt::format("KEY{:04},some company name\n", i);
  rows += "KEY0000,again\n";
  writeInput(rows);
  maxBytes = 1000;  // several chunks
  json = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global.silent = c.silent;
    dryRun = c.dryRun;
    const std::size_t sentBefore = bulkRequests().size();
    // The cases' answers count the chunks of their own run.
    bulk = [&c, sentBefore](int n) { return c.bulk(n - static_cast<int>(sentBefore)); };
    CommandRun run = RunCommand([&](base::Console& console) {
      return collection::ExecuteUpload(DefaultConfig(global.args), company::kCollectionType, args,
                                       console);
    });
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    std::string document = c.document;
    auto fill = [&document](const std::string& mark, const std::string& value) {
      if (size_t at = document.find(mark); at != std::string::npos) {
        document.replace(at, mark.size(), value);
      }
    };
    fill("<report>", report);
    fill("<retry>", report + ".retry.txt");
    // Every key after the first chunk: the rows less the duplicate and the first chunk's keys.
    if (document.find("<left>") != std::string::npos) {
      ASSERT_EQ(bulkRequests().size(), sentBefore + 2);
      const std::string firstChunk = part(bulkRequests()[sentBefore], "file");
      const auto sentKeys = std::count(firstChunk.begin(), firstChunk.end(), '\n') - 1;
      fill("<left>", std::to_string(201 - sentKeys));
    }
    EXPECT_EQ(CanonicalJson(run.out), CanonicalJson(document)) << run.out;
    EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
    std::filesystem::remove(report);
    std::filesystem::remove(report + ".retry.txt");
  }
}

TEST_F(WorkflowCommand, EmptyInputWritesAnEmptyReport) {
  writeInput("kavroId,name\n");
  CommandRun run = upload();
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(bulkRequests().empty());
  EXPECT_EQ(readFile(report),
            "{\n    \"errors\": {},\n    \"items\": {},\n    \"meta\": {\n        \"input_size\": "
            "0\n    }\n}");
}

TEST_F(WorkflowCommand, FatalInputErrorLeavesNoChunkFile) {
  // The bad record sits far enough in that some chunks have been written before it.
  std::string rows = "kavroId,name\n";
  for (int i = 0; i < 2000; ++i) rows += fmt::format("KEY{:04},name\n", i);
  rows += "BAD,\"unterminated\n";
  writeInput(rows);
  maxBytes = 500;
  CommandRun run = upload();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");  // the fatal line alone, on standard error
  EXPECT_TRUE(filesIn(tmp).empty());
}

// Regression: broken quoting near the top used to end the run only after a new version had
// been made (and an old one deleted); the same fatal line now comes before any change.
TEST_F(WorkflowCommand, BrokenFirstRecordsCostNoVersion) {
  writeInput("kavroId,name\nACME,\"unterminated\n");
  CommandRun run = upload();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("extraneous or missing \" in quoted-field"), std::string::npos) << run.err;
  for (const RecordedRequest& r : service.requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

// The signal ends the process, so the command runs as the built program: started (not forked)
// while this process serves it, and stopped while its main flow waits for the service's answer.
TEST_F(WorkflowCommand, SignalWhileSendingAChunkLeavesNoChunkFile) {
  writeInput("kavroId,name\nACME,Acme\n");
  std::atomic<int> chunkFilesSeen{-1};
  std::atomic<bool> sending{false};
  bulk = [&](int) {
    chunkFilesSeen = static_cast<int>(filesIn(tmp).size());
    sending = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
  };
  std::vector<std::string> words = {KAVRO_BIN, "--baseUrl", service.url(),  "-t", "tok_SECRET_123",
                                    "-s",      "company",   "upload",       "-c", portfolio,
                                    "-r",      report,      "--version-id", "3",  input};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, KAVRO_BIN, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 1000 && !sending; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(chunkFilesSeen, 1);
  EXPECT_TRUE(filesIn(tmp).empty());
}

}  // namespace
}  // namespace kavro::common
