// The upload workflow against a fake service: chunk files, version choice, the report of
// rejected keys, and what is left after a failure.
#include "collection/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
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

#include "base/console.hpp"
#include "base/csv.hpp"
#include "base/files.hpp"
#include "common/upload/workflow.hpp"
#include "company/company.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/json_text.hpp"
#include "support/read_file.hpp"
#include "support/run_command.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::common {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::CanonicalJson;
using kavro::testing::CommandRun;
using kavro::testing::FakeService;
using kavro::testing::ReadFile;
using kavro::testing::RecordedRequest;
using kavro::testing::RunCommand;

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
  std::string tempDir = dir.Path("");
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
    ASSERT_FALSE(PrepareFile(tempDir, c.items, file)) << c.name;
    EXPECT_TRUE(std::filesystem::path(file.path()).filename().string().starts_with("file_upload"));
    EXPECT_EQ(std::filesystem::path(file.path()).parent_path(),
              std::filesystem::path(dir.Path("")).parent_path());
    EXPECT_EQ(std::filesystem::status(file.path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ReadFile(file.path()), c.expected) << c.name;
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
  ASSERT_FALSE(PrepareFile(tempDir, items, file));
  EXPECT_EQ(ReadFile(file.path()), expected);
  file.Remove();
}

TEST_F(UploadChunkFile, SizeLimitIsOneMebibyteInclusive) {
  // "key,v\n" is 6 bytes, each record "K,<value>\n" 3 bytes plus its value.
  for (std::int64_t size : {kMaxChunkFileBytes, kMaxChunkFileBytes + 1}) {
    std::int64_t valueBytes = size - 6 - 3;
    Chunk items = {item("K", {{"v", std::string(static_cast<size_t>(valueBytes), 'x')}})};
    base::TempFile file;
    base::Error err = PrepareFile(tempDir, items, file);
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

// The environment of this process with TMPDIR set to `tempDir`, in the form posix_spawn takes
// once `pointers` is filled from the returned strings: for the built program run as a child.
std::vector<std::string> environmentWithTempDir(const std::string& tempDir) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("TMPDIR=")) entries.emplace_back(*entry);
  }
  entries.push_back("TMPDIR=" + tempDir);
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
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
  // Whether the existence check's answer lists the versions, as the service's does.
  bool existenceLists = false;
  std::function<CannedAnswer(int)> bulk = [](int) {
    return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
  };
  // The console of the run under way, for a responder to write on in its place.
  std::atomic<base::Console*> runConsole{nullptr};
  FakeService service;  // last: stopped before the members its responder reads

  // The surroundings of a run whose temporary files go to `tmp`.
  base::Surroundings surroundings() const {
    base::Surroundings facts;
    facts.tempDir = tmp;
    return facts;
  }

  void SetUp() override {
    global.baseUrl = service.url();
    global.silent = true;
    std::filesystem::create_directory(tmp);
    service.Respond([this](const RecordedRequest& r) {
      if (r.path.ends_with("/bulk")) return bulk(bulkCount(r));
      if (r.path.ends_with("/versions") || r.path.ends_with("/increase") ||
          (existenceLists && r.path.ends_with("/alpha"))) {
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

  // Runs the company entry, its chunk files going to `tmp`; `stop` is the run's stop request.
  CommandRun upload(const std::string& answers = "", std::stop_token stop = {}) {
    return RunCommand(
        [&](const base::RunContext& run) {
          runConsole = &run.console;
          KavroApiClient client =
              NewKavroApiClient(DefaultConfig(global.args), run.console, "/v2/company", "company");
          InputProcessor processor =
              NewInputProcessor(run, company::kCollectionType.transformKey, input, "valid", true,
                                base::Duration::zero());
          return UploadOutcome(ExecuteGenericUpload(args, client, processor, run));
        },
        surroundings(), answers, std::move(stop));
  }

  std::vector<RecordedRequest> bulkRequests() {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : service.requests()) {
      if (r.path.ends_with("/bulk")) out.push_back(r);
    }
    return out;
  }

  // The requests that change the collection, "METHOD last-path-segment", in order.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : service.requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path.substr(r.path.rfind('/') + 1));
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
      {"new version, enabled by retention", false, "", twoVersions, 0, "",
       "Using custom data version:  4\n", "<none>"},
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

// The deletion question comes before the new version is made: whatever answer stops the run
// leaves the collection as it was, and a yes deletes exactly the versions listed.
TEST_F(WorkflowCommand, RetentionIsSettledBeforeTheNewVersion) {
  struct Case {
    const char* name;
    std::string answers;
    bool force;
    bool existenceLists;
    int exitCode;
    std::vector<std::string> changes;
  };
  const std::vector<std::string> all = {"POST increase", "PUT 2", "PUT 5", "POST bulk"};
  const Case cases[] = {
      {"yes", "y\n", false, false, 0, all},
      {"no", "n\n", false, false, 0, {}},
      {"no terminal: standard input ends", "", false, false, 1, {}},
      {"an answer cut short", "y", false, false, 1, {}},
      {"forced, nothing asked", "", true, false, 0, all},
      {"the versions from the existence check", "y\n", false, true, 0, all},
  };
  // Three enabled versions besides the one made by the increase: the oldest, 2, goes.
  versions = R"([{"version":"5","status":"new"},{"version":"4","status":"enabled"},)"
             R"({"version":"3","status":"enabled","active":true},)"
             R"({"version":"2","status":"enabled"}])";
  writeInput("kavroId\nACME\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forceDelete = c.force;
    existenceLists = c.existenceLists;
    const std::size_t before = service.requests().size();
    const std::vector<std::string> changedBefore = changes();
    CommandRun run = upload(c.answers);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    std::vector<std::string> changed = changes();
    changed.erase(changed.begin(),
                  changed.begin() + static_cast<std::ptrdiff_t>(changedBefore.size()));
    EXPECT_EQ(changed, c.changes);
    if (c.exitCode != 0) {
      EXPECT_NE(run.err.find("nothing was changed (unattended runs: use --force-delete"),
                std::string::npos)
          << run.err;
    }
    // The listing is asked for only when the existence check did not give it.
    std::size_t listings = 0;
    std::vector<RecordedRequest> requests = service.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      listings += requests[i].path.ends_with("/versions") ? 1 : 0;
    }
    EXPECT_EQ(listings, c.existenceLists ? 0u : 1u);
    std::filesystem::remove(report);
  }
}

// A dry run builds every chunk file as the upload would, sending nothing, and refuses what the
// upload would refuse: here the second of three chunks, measured after quoting.
TEST_F(WorkflowCommand, DryRunRefusesWhatTheUploadWouldRefuse) {
  struct Case {
    const char* name;
    std::string value;  // A2's name; the rows around it are small
    std::string out;
  };
  // The chunk file of A2 alone: "key,kavroId,name\n" and "A2,A2,<value>\n", 24 bytes and the value.
  const std::string atLimit(static_cast<size_t>(kMaxChunkFileBytes) - 24, 'x');
  const std::string quoted = atLimit.substr(1) + ",";
  const Case cases[] = {
      {"a row of 1.1 MB", std::string(1'100'000, 'x'),
       "ERROR:\n Can't process a chunk of size 1100024 bytes (chunk 2, first key \"A2\")\n\n"},
      {"exactly the limit", atLimit, ""},
      {"a comma makes the writer quote the field: two bytes over", quoted,
       "ERROR:\n Can't process a chunk of size 1048578 bytes (chunk 2, first key \"A2\")\n\n"},
  };
  dryRun = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeInput("kavroId,name\nA1,a\n\"A2\",\"" + c.value + "\"\nA3,c\n");
    CommandRun run = upload();
    EXPECT_EQ(run.exitCode, c.out.empty() ? 0 : 1);
    EXPECT_TRUE(run.out.ends_with(c.out)) << run.out.substr(0, 300);
    EXPECT_EQ(std::filesystem::exists(report), c.out.empty());
    std::filesystem::remove(report);
  }
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(filesIn(tmp).empty());
}

// The reading before the first change logs what the upload's reading logs: nothing more when
// the input is good (the upload's own reading logs it once), the same lines before its error
// when it is not.
TEST_F(WorkflowCommand, InputCheckLogsWhatTheRunLogs) {
  struct Case {
    const char* name;
    bool append;
    std::string input;
    int exitCode;
    std::vector<std::string> logLines;  // in order, each once
  };
  const Case cases[] = {
      {"good input into a new version",
       false,
       "A\nB\n",
       0,
       {"No header line found, uploading as perimeter"}},
      {"a record too many fields, appended",
       true,
       "A\nB,C\n",
       1,
       {"No header line found, uploading as perimeter",
        "record on line 2: wrong number of fields"}},
      {"a row without key far in, then broken quoting",
       false,
       "name,kavroId\n" + std::string("a,K\n") + "b,\nc,\"x\n",
       1,
       {"Found header with match field \"kavroId\" and additional data, uploading as custom data",
        "didn't find key or match field in row", "extraneous or missing \" in quoted-field"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    append = c.append;
    writeInput(c.input);
    const std::vector<std::string> changedBefore = changes();
    CommandRun run = upload();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    std::size_t from = 0;
    for (const std::string& line : c.logLines) {
      const std::size_t at = run.err.find(line, from);
      EXPECT_NE(at, std::string::npos) << line << " in\n" << run.err;
      if (at == std::string::npos) continue;
      EXPECT_EQ(run.err.find(line, at + line.size()), std::string::npos) << line << " twice";
      from = at + line.size();
    }
    if (c.exitCode != 0) {
      EXPECT_EQ(changes(), changedBefore);
    }
    std::filesystem::remove(report);
  }
}

// A workbook is parsed once, before the first change; the upload reads its rows back from a
// temporary file, which is gone after the run.
TEST_F(WorkflowCommand, WorkbookRowsAreReadBackFromOneParse) {
  input = dir.Path("in.xlsx");
  test::XlsxBuilder book;
  book.sharedStrings = {"<t>kavroId</t>", "<t>note</t>", "<t>a, b</t>"};
  book.sheets = {
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>K1</t></is></c><c r=\"B2\"><v>42</v></c>"
      "</row>"
      "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>K2</t></is></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>K3</t></is></c><c r=\"B4\" t=\"s\">"
      "<v>2</v></c></row>",
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>K1</t></is></c><c r=\"B1\"><v>7</v></c>"
      "</row>"};
  book.Write(input);
  CommandRun run = upload();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<RecordedRequest> sent = bulkRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(part(sent[0], "file"), "key,kavroId,note\nK1,K1,42\nK3,K3,\"a, b\"\n");
  // The short row is logged once, by the upload's reading of the rows kept.
  const std::string skipped = "Parsing row:K2, wrong number of columns";
  ASSERT_NE(run.err.find(skipped), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(skipped, run.err.find(skipped) + 1), std::string::npos) << run.err;
  EXPECT_NE(ReadFile(report).find("\"duplicate\": 1"), std::string::npos) << ReadFile(report);
  EXPECT_TRUE(filesIn(tmp).empty());
}

TEST_F(WorkflowCommand, RefusedChunkSizeSendsNothing) {
  writeInput("kavroId\nACME\n");
  maxBytes = 0;
  CommandRun run = RunCommand(
      [&](const base::RunContext& context) {
        return collection::ExecuteUpload(DefaultConfig(global.args), company::kCollectionType, args,
                                         context);
      },
      surroundings());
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
  std::string json = ReadFile(report);
  EXPECT_NE(json.find(R"("K12": "bad key 12")"), std::string::npos);
  EXPECT_NE(json.find(R"("K01": "duplicate")"), std::string::npos);  // rejected, then repeated
  EXPECT_NE(json.find(R"("K02": "invalid")"), std::string::npos);
  EXPECT_NE(json.find(R"("K13": "valid")"), std::string::npos);
  EXPECT_NE(json.find("\"meta\": {\n        \"duplicate\": 1,\n        \"input_size\": 27,\n"
                      "        \"invalid\": 12,\n        \"valid\": 14\n    }"),
            std::string::npos)
      << json;
}

// A service may echo the token in what it says of a chunk: neither the printed error, nor the
// list of rejected keys, nor the report holds it whole, silent or not.
TEST_F(WorkflowCommand, TokenEchoedInABulkAnswerIsNeverShownWhole) {
  global.token = "tok_UPLOAD_ECHO_9";
  writeInput("kavroId,name\nK1,n1\nK2,n2\n");
  struct Case {
    const char* name;
    const char* answer;
    const char* shown;  // in standard output
  } cases[] = {
      {"rejected keys", R"({"errors":{"K1":"sent with tok_UPLOAD_ECHO_9"}})",
       "K1: sent with tok_UP****"},
      {"failed chunk", R"({"error":true,"message":"token tok_UPLOAD_ECHO_9 over quota"})",
       "ERROR:\n token tok_UP**** over quota\n"},
  };
  for (const Case& c : cases) {
    for (bool silent : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, silent {}", c.name, silent));
      global.silent = silent;
      std::filesystem::remove(report);
      bulk = [&](int) { return CannedAnswer{200, c.answer, "application/json", {}}; };
      CommandRun run = upload();
      EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
      const std::string json = std::filesystem::exists(report) ? ReadFile(report) : "";
      for (const std::string& text : {run.out, run.err, json}) {
        EXPECT_EQ(text.find("tok_UPLOAD_ECHO_9"), std::string::npos) << text;
      }
    }
  }
}

TEST_F(WorkflowCommand, FailedSecondChunkReportsTheFirstAsIncomplete) {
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
  const std::string json = ReadFile(report);
  EXPECT_NE(json.find("\"meta\": {\n        \"complete\": false,\n"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("KEY0000": "valid")"), std::string::npos);
  EXPECT_EQ(json.find(R"("KEY0199")"), std::string::npos);
  EXPECT_TRUE(ReadFile(report + ".retry.csv").ends_with("\nKEY0199,some company name\n"));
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
      {"second chunk failed: the keys settled reported, the rest listed", true, false,
       [](int n) {
         return n == 1 ? CannedAnswer{200, R"({"errors":{}})", "application/json", {}}
                       : CannedAnswer{400, R"({"error":true})", "application/json", {}};
       },
       1,
       R"({"collection":"alpha","complete":false,"counts":{"duplicate":1,"input_size":<read>,)"
       R"("valid":<sent>},"dry_run":false,"error":"Bad Request","keys_left":<left>,)"
       R"("report":"<report>","retry_list":"<retry>","version":"4"})",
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
    CommandRun run = RunCommand(
        [&](const base::RunContext& context) {
          return collection::ExecuteUpload(DefaultConfig(global.args), company::kCollectionType,
                                           args, context);
        },
        surroundings());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    std::string document = c.document;
    auto fill = [&document](const std::string& mark, const std::string& value) {
      if (size_t at = document.find(mark); at != std::string::npos) {
        document.replace(at, mark.size(), value);
      }
    };
    fill("<report>", report);
    fill("<retry>", report + ".retry.csv");
    // Every key after the first chunk: the rows less the duplicate and the first chunk's keys.
    // The report keeps the first chunk's keys and the duplicate row of one of them.
    if (document.find("<left>") != std::string::npos) {
      ASSERT_EQ(bulkRequests().size(), sentBefore + 2);
      const std::string firstChunk = part(bulkRequests()[sentBefore], "file");
      const auto sentKeys = std::count(firstChunk.begin(), firstChunk.end(), '\n') - 1;
      fill("<left>", std::to_string(201 - sentKeys));
      fill("<sent>", std::to_string(sentKeys));
      fill("<read>", std::to_string(sentKeys + 1));
    }
    EXPECT_EQ(CanonicalJson(run.out), CanonicalJson(document)) << run.out;
    EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
    std::filesystem::remove(report);
    std::filesystem::remove(report + ".retry.csv");
  }
}

// The reader runs ahead of the uploads, its log lines may not: when a chunk's upload fails,
// standard error holds the lines of the rows up to that chunk and none of a later row. The
// lines of later rows still follow.
TEST_F(WorkflowCommand, FailedChunkIsNotPrecededByLogLinesOfLaterRows) {
  std::string rows = "kavroId,name\n";
  std::vector<int> skippedAfter;  // a row without a key follows the row of these keys
  for (int i = 0; i < 200; ++i) {
    rows += fmt::format("KEY{:04},some company name\n", i);
    if (i % 10 == 5) {
      rows += " ,no key\n";
      skippedAfter.push_back(i);
    }
    if (i % 10 == 7) rows += "KEY0000,a repeated key: the row moves no item\n";
  }
  writeInput(rows);
  maxBytes = 1000;  // several chunks
  const std::string marker = "<the upload of chunk 2 fails>\n";
  bulk = [this, &marker](int n) {
    if (n == 1) return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
    runConsole.load()->Err(marker);
    return CannedAnswer{400, R"({"error":true})", "application/json", {}};
  };
  CommandRun run = upload();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "ERROR:\n Bad Request\n") << run.err;
  const std::vector<RecordedRequest> sent = bulkRequests();
  ASSERT_EQ(sent.size(), 2u);
  // The last key of the failed chunk: its file ends with that key's record.
  const std::string file = part(sent[1], "file");
  const size_t lastLine = file.rfind('\n', file.size() - 2);
  ASSERT_NE(lastLine, std::string::npos);
  const int lastKey = std::stoi(file.substr(lastLine + 4, 4));
  const auto upToChunk2 = std::count_if(skippedAfter.begin(), skippedAfter.end(),
                                        [lastKey](int i) { return i < lastKey; });
  ASSERT_GT(upToChunk2, 0);
  ASSERT_LT(upToChunk2, static_cast<std::ptrdiff_t>(skippedAfter.size()));

  const size_t failedAt = run.err.find(marker);
  ASSERT_NE(failedAt, std::string::npos) << run.err;
  auto skippedLines = [](std::string_view text) {
    const std::string_view line = "didn't find key or match field in row\n";
    std::ptrdiff_t n = 0;
    for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(skippedLines(std::string_view(run.err).substr(0, failedAt)), upToChunk2) << run.err;
  EXPECT_EQ(skippedLines(run.err), static_cast<std::ptrdiff_t>(skippedAfter.size()));
  EXPECT_TRUE(filesIn(tmp).empty());
}

TEST_F(WorkflowCommand, EmptyInputWritesAnEmptyReport) {
  writeInput("kavroId,name\n");
  CommandRun run = upload();
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(bulkRequests().empty());
  EXPECT_EQ(ReadFile(report),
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
  std::vector<char*> argv = pointersTo(words);
  std::vector<std::string> environment = environmentWithTempDir(tmp);
  std::vector<char*> envp = pointersTo(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, KAVRO_BIN, &actions, nullptr, argv.data(), envp.data()), 0);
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

// Starts the built program on `words` (not forked: this process serves it), its standard
// error into `errPath`, its temporary files into `tempDir`.
pid_t spawnKavro(std::vector<std::string> words, const std::string& errPath,
                 const std::string& tempDir) {
  words.insert(words.begin(), KAVRO_BIN);
  std::vector<char*> argv = pointersTo(words);
  std::vector<std::string> environment = environmentWithTempDir(tempDir);
  std::vector<char*> envp = pointersTo(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, KAVRO_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to 10 s for `ready`.
void waitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A stop requested on the run does in this process what a first interrupt does: nothing more
// is sent, the rest of the input is listed, the report is not complete and the way to finish
// is printed. The run did not reach its end, so it fails.
TEST_F(WorkflowCommand, StopRequestedOnTheRunListsTheRestAndFails) {
  std::string rows = "kavroId,name\n";
  for (int i = 0; i < 200; ++i) rows += fmt::format("KEY{:04},some company name\n", i);
  writeInput(rows);
  maxBytes = 1000;
  versionId = "3";
  std::stop_source stop;
  bulk = [&stop](int n) {
    if (n == 2) stop.request_stop();
    return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
  };
  CommandRun run = upload("", stop.get_token());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "ERROR:\n context canceled\n") << run.err;
  EXPECT_EQ(bulkRequests().size(), 2u);
  EXPECT_NE(ReadFile(report).find("\"complete\": false"), std::string::npos);
  const std::string list = ReadFile(report + ".retry.csv");
  EXPECT_TRUE(list.starts_with("kavroId,name\nKEY")) << list.substr(0, 100);
  EXPECT_TRUE(list.ends_with("\nKEY0199,some company name\n"));
  EXPECT_NE(run.err.find("interrupted: nothing more is sent"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("to send them into the same version, run: kavro "), std::string::npos)
      << run.err;
  EXPECT_TRUE(filesIn(tmp).empty());
}

// A first interrupt stops the sending, not the run: the chunk under way is answered, the rest
// of the input is listed, the report says it is not complete, and the way to finish is
// printed before the process ends with the signal.
TEST_F(WorkflowCommand, FirstInterruptListsTheRestAndSaysHowToFinish) {
  std::string rows = "kavroId,name\n";
  for (int i = 0; i < 200; ++i) rows += fmt::format("KEY{:04},some company name\n", i);
  writeInput(rows);
  std::atomic<bool> sending{false};
  bulk = [&](int n) {
    if (n == 2) {
      sending = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
  };
  const std::string errPath = dir.Path("stderr.txt");
  pid_t pid = spawnKavro(
      {"--baseUrl", service.url(), "-t", "tok_SECRET_123", "-s", "company", "upload", "-c",
       portfolio, "-r", report, "--upload-max-bytes", "1000", "--version-id", "3", input},
      errPath, tmp);
  ASSERT_GT(pid, 0);
  waitFor([&] { return sending.load(); });
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  ASSERT_EQ(bulkRequests().size(), 2u);

  std::vector<std::string> sentKeys;
  for (const RecordedRequest& r : bulkRequests()) {
    std::istringstream lines(part(r, "file"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) sentKeys.push_back(line.substr(0, line.find(',')));
  }
  const std::string json = ReadFile(report);
  EXPECT_NE(json.find("\"complete\": false"), std::string::npos) << json;
  EXPECT_NE(json.find(fmt::format("\"valid\": {}\n", sentKeys.size())), std::string::npos) << json;
  const std::string list = ReadFile(report + ".retry.csv");
  EXPECT_TRUE(list.starts_with(fmt::format("kavroId,name\nKEY{:04},", sentKeys.size()))) << list;
  EXPECT_TRUE(list.ends_with("\nKEY0199,some company name\n"));
  const std::string err = ReadFile(errPath);
  EXPECT_NE(err.find(fmt::format("{} keys not sent are listed in {}.retry.csv\n",
                                 200 - sentKeys.size(), report)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("to send them into the same version, run: kavro --baseUrl {} "
                                 "company upload -c {} --version-id 3 --upload-max-bytes 1000 "
                                 "{}.retry.csv\n",
                                 service.url(), portfolio, report)),
            std::string::npos)
      << err;
  EXPECT_TRUE(filesIn(tmp).empty());
}

// A second interrupt while the list is being filled ends the run at once: the list, which
// would look whole, is not left behind, and the first interrupt said this would happen.
TEST_F(WorkflowCommand, SecondInterruptLeavesNoListThatLooksComplete) {
  input = dir.Path("rows.fifo");
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  std::atomic<bool> sending{false};
  bulk = [&](int) {
    sending = true;
    return CannedAnswer{200, R"({"errors":{}})", "application/json", {}};
  };
  const std::string errPath = dir.Path("stderr.txt");
  pid_t pid = spawnKavro(
      {"--baseUrl", service.url(), "-t", "tok_SECRET_123", "-s", "company", "upload", "-c",
       portfolio, "-r", report, "--upload-max-bytes", "1000", "--version-id", "3", input},
      errPath, tmp);
  ASSERT_GT(pid, 0);
  // The rows come through a pipe that stays open: the run cannot reach the input's end.
  std::ofstream pipe(input);
  pipe << "kavroId,name\n";
  for (int i = 0; i < 200; ++i) pipe << fmt::format("KEY{:04},some company name\n", i);
  pipe.flush();
  waitFor([&] { return sending.load(); });
  ::kill(pid, SIGINT);
  auto partFiles = [this] {
    std::vector<std::string> parts;
    for (const std::string& name : filesIn(dir.Path(""))) {
      if (name.ends_with(".part")) parts.push_back(name);
    }
    return parts;
  };
  waitFor([&] { return !partFiles().empty(); });
  EXPECT_FALSE(partFiles().empty());
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pipe.close();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_FALSE(std::filesystem::exists(report + ".retry.csv"));
  EXPECT_TRUE(partFiles().empty());
  EXPECT_NE(ReadFile(errPath).find("interrupt again to stop at once, without that list"),
            std::string::npos);
  EXPECT_TRUE(filesIn(tmp).empty());
}

}  // namespace
}  // namespace kavro::common
