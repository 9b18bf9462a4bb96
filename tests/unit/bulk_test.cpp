// The bulk upload request: the exact multipart bytes, the address, and which answers are tried
// again and how long it waits in between.
#include "common/request/bulk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/files.hpp"
#include "base/task_group.hpp"
#include "support/fake_service.hpp"
#include "support/global_args.hpp"
#include "support/run_command.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::common {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::CommandRun;
using kavro::testing::FakeService;
using kavro::testing::RunCommand;

// The chunk file's bytes; its quoted name holds a comma, and the tests expect the file part to
// carry these bytes unchanged.
constexpr const char* kChunk = "key,name\nACME,\"Acme, Inc\"\n";

// The options of one upload command and the client of the company type, aimed at `service`.
struct UploadSetup {
  kavro::testing::GlobalOptions global;
  std::string input = "in.csv";
  std::string report = "report.json";
  std::string portfolio = "alpha";
  bool append = false;
  std::string versionId;
  bool forceDelete = false;
  std::int64_t maxBytes = 700000;
  // Built from the members declared above it, which are initialized first in declaration order, so
  // it must stay declared after them; it points at input and report rather than holding them.
  UploadArgs args{
      {global.args, &input, nullptr, &report}, portfolio, append, versionId, forceDelete, maxBytes};

  // Assigns the address and retry interval before DefaultConfig reads global.args, so one setup
  // can aim at the fake service, a closed port, or a one-hour interval while args stays the same.
  KavroApiClient client(base::Console& console, const std::string& baseUrl,
                        base::Duration retryInterval) {
    global.baseUrl = baseUrl;
    global.retryInterval = retryInterval;
    return NewKavroApiClient(DefaultConfig(global.args), console, "/v2/company", "company");
  }
};

// Each test gets its own fake service, temporary directory and chunk file, so request counts start
// at zero.
class BulkRequest : public ::testing::Test {
 protected:
  FakeService service;
  kavro::test::TempDir dir;
  UploadSetup setup;
  base::CapturedConsole console;  // what a call outside RunCommand reports
  // Uses dir, so dir must stay declared above it.
  std::string chunkPath = dir.Path("file_upload123");

  void SetUp() override {
    std::size_t written = 0;
    // WriteFile returns an error that is false on success; a failed write stops the test before
    // any upload runs.
    ASSERT_FALSE(base::WriteFile(chunkPath, kChunk, written));
  }
};

// Builds the body with MultipartWriter and a fixed boundary so the exact bytes can be compared:
// the type part first, then version only when set, then the file part, then the closing delimiter.
TEST_F(BulkRequest, MultipartBodyBytes) {
  struct Case {
    std::string version;
    std::string expected;
  };
  const std::string filePart =
      "--boundary\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"file_upload123\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      std::string(kChunk) + "\r\n--boundary--\r\n";
  const std::string typePart =
      "--boundary\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\ncompany\r\n";
  const Case cases[] = {
      {"", typePart + filePart},
      {"7", typePart +
                "--boundary\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n7\r\n" +
                filePart},
  };
  for (const Case& c : cases) {
    std::string body;
    MultipartWriter writer(body);
    writer.SetBoundary("boundary");
    writer.WriteField("type", "company");
    // An empty version is left out entirely, not sent as an empty field.
    if (!c.version.empty()) writer.WriteField("version", c.version);
    ASSERT_FALSE(writeFileParam(writer, "file", chunkPath));
    // Close writes the final "--boundary--" line the expected bytes end with.
    writer.Close();
    EXPECT_EQ(body, c.expected) << "version '" << c.version << "'";
    EXPECT_EQ(writer.FormDataContentType(), "multipart/form-data; boundary=boundary");
  }
}

// Runs the real upload against the fake, with and without a version, and checks the method,
// address, content type and each part.
TEST_F(BulkRequest, SendsThePartsToTheBulkAddress) {
  service.Answer({200, R"({"errors":{"ACME":"unknown company"}})", "application/json", {}});
  for (std::string version : {"", "7"}) {
    setup.versionId = version;
    KAResponse out;
    base::Error err = UploadRequest(setup.client(console, service.url(), base::kSecond), setup.args,
                                    chunkPath, out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out.Errors, (std::map<std::string, std::string>{{"ACME", "unknown company"}}));

    kavro::testing::RecordedRequest sent = service.last();
    EXPECT_EQ(sent.method, "POST");
    // The portfolio from setup goes into the path; the token and an empty type go into the query.
    EXPECT_EQ(sent.target(), "/v2/customdata/alpha/bulk?token=tok_SECRET_123&type=");
    EXPECT_EQ(sent.header("Content-Type"), "multipart/form-data; boundary=boundary");
    // The fake lists parts by name; their order on the wire is the byte test's business.
    std::map<std::string, kavro::testing::RecordedPart> parts;
    for (const auto& part : sent.parts) parts[part.name] = part;
    // Two parts without a version, three with one.
    EXPECT_EQ(parts.size(), version.empty() ? 2u : 3u);
    EXPECT_EQ(parts["type"].content, "company");
    if (!version.empty()) {
      EXPECT_EQ(parts["version"].content, version);
    }
    EXPECT_EQ(parts["file"].filename, "file_upload123");
    EXPECT_EQ(parts["file"].contentType, "application/octet-stream");
    EXPECT_EQ(parts["file"].content, kChunk);
  }
}

// An unreadable chunk fails before any request: the error names the missing path and is copied
// into out.Message with out.Error set.
TEST_F(BulkRequest, MissingChunkFileSendsNothing) {
  KAResponse out;
  base::Error err = UploadRequest(setup.client(console, service.url(), base::kSecond), setup.args,
                                  dir.Path("gone"), out);
  EXPECT_TRUE(err);
  EXPECT_TRUE(out.Error);
  EXPECT_EQ(out.Message, err.text());
  EXPECT_NE(err.text().find("gone"), std::string::npos);
  EXPECT_TRUE(service.requests().empty());
}

// The waits are the base interval doubled per attempt; only 408, 429, 502 and 504 are retried.
TEST_F(BulkRequest, RetriesOnlyTransientAnswers) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // queued answers, in order
    std::vector<std::string> waits;
    std::size_t requests;
    std::string error;  // "" for success
  };
  const std::string address =
      fmt::format("`{}/v2/customdata/alpha/bulk?token=tok_SE****&type=`", service.url());
  // With a 10ms base each wait doubles: 10ms, 20ms, 40ms. The 503 is not retried, and its body
  // "busy" is not JSON, so the error is an unmarshal error.
  const Case cases[] = {
      {"429 thrice",
       {429, 429, 429},
       {"10ms", "20ms", "40ms"},
       3,
       "failed request to " + address + " after retrying"},
      {"502 then 200", {502, 200}, {"10ms"}, 2, ""},
      {"408 504 then 200", {408, 504, 200}, {"10ms", "20ms"}, 3, ""},
      {"503 is final", {503}, {}, 1, "UnmarshalError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by every case, so requests are counted as a difference from this
    // point.
    std::size_t before = service.requests().size();
    for (int status : c.statuses) {
      // One queued answer per request, served in order; only the 200s carry a JSON body.
      service.AnswerNext({status, status == 200 ? R"({"errors":{}})" : "busy", "text/plain", {}});
    }
    CommandRun run = RunCommand([&](const base::RunContext& context) {
      base::Console& console = context.console;
      KAResponse out;
      base::Error err = UploadRequest(setup.client(console, service.url(), 10 * base::kMillisecond),
                                      setup.args, chunkPath, out);
      // Joins the error state, message and error flag into one line so run.out can check all three
      // together.
      console.Out(fmt::format("{}|{}|{}", err ? "fail" : "ok", out.Message, out.Error ? 1 : 0));
      return base::Outcome::Success();
    });
    EXPECT_EQ(service.requests().size() - before, c.requests);
    std::vector<std::string> waits;
    // Matches each timestamped retry line in stderr and captures the wait it reports.
    std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Got retryable status code: \d+, sleeping (\S+) and retrying)");
    for (std::sregex_iterator it(run.err.begin(), run.err.end(), line), end; it != end; ++it) {
      waits.push_back((*it)[1]);
    }
    EXPECT_EQ(waits, c.waits) << run.err;
    if (c.error.empty()) {
      EXPECT_EQ(run.out, "ok||0");
    } else {
      EXPECT_EQ(run.out, "fail|" + c.error + "|1");
    }
    EXPECT_EQ(run.err.find("tok_SECRET"), std::string::npos);
  }
}

// A service that says how long to wait gets at least that wait, and the line shows the wait
// taken; a 503 that says so is retried too.
TEST_F(BulkRequest, RetryAfterSetsALongerWait) {
  // Retry-After in seconds wins when it exceeds the 10ms base ("1" gives 1s). "0", a date long
  // past, and text that is not a number all leave the 10ms base.
  struct Case {
    int status;
    const char* retryAfter;
    const char* wait;
  } cases[] = {
      {429, "1", "1s"},      {503, "1", "1s"},
      {503, "0", "10ms"},    {429, "Wed, 21 Oct 2015 07:28:00 GMT", "10ms"},
      {429, "soon", "10ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter);
    const std::size_t before = service.requests().size();
    // The busy answer with the header comes first, then a 200, so every case ends in success after
    // exactly one retry.
    service.AnswerNext({c.status, "busy", "text/plain", {{"Retry-After", c.retryAfter}}});
    service.AnswerNext({200, R"({"errors":{}})", "application/json", {}});
    CommandRun run = RunCommand([&](const base::RunContext& context) {
      base::Console& console = context.console;
      KAResponse out;
      base::Error err = UploadRequest(setup.client(console, service.url(), 10 * base::kMillisecond),
                                      setup.args, chunkPath, out);
      console.Out(err ? err.text() : "ok");
      return base::Outcome::Success();
    });
    EXPECT_EQ(run.out, "ok");
    EXPECT_EQ(service.requests().size() - before, 2u);
    EXPECT_NE(run.err.find(fmt::format("Got retryable status code: {}, sleeping {} and retrying",
                                       c.status, c.wait)),
              std::string::npos)
        << run.err;
  }
}

TEST_F(BulkRequest, TransientAnswerCutShortIsStillRetried) {
  CannedAnswer cut{429, "slow down, please", "text/plain", {}};
  // The fake cuts this answer's body short; the 429 status alone must still lead to a retry.
  cut.fault = kavro::testing::Fault::CutBody;
  service.AnswerNext(cut);
  service.AnswerNext({200, R"({"errors":{}})", "application/json", {}});
  CommandRun run = RunCommand([&](const base::RunContext& context) {
    base::Console& console = context.console;
    KAResponse out;
    base::Error err = UploadRequest(setup.client(console, service.url(), 10 * base::kMillisecond),
                                    setup.args, chunkPath, out);
    console.Out(err ? err.text() : "ok");
    return base::Outcome::Success();
  });
  EXPECT_EQ(run.out, "ok");
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_NE(run.err.find("Got retryable status code: 429, sleeping 10ms and retrying"),
            std::string::npos)
      << run.err;
}

// ClosedPort gives an address nobody listens on; a failed connection ends the upload with an error
// and no retry line.
TEST_F(BulkRequest, UnreachableServiceIsNotRetried) {
  CommandRun run = RunCommand([&](const base::RunContext& context) {
    base::Console& console = context.console;
    KAResponse out;
    base::Error err = UploadRequest(
        setup.client(console, "http://127.0.0.1:" + std::to_string(kavro::testing::ClosedPort()),
                     10 * base::kMillisecond),
        setup.args, chunkPath, out);
    console.Out(err ? "1" : "0");
    return base::Outcome::Success();
  });
  EXPECT_EQ(run.out, "1");
  EXPECT_EQ(run.err.find("retryable"), std::string::npos);
}

// A row may hold the boundary line itself; the service would then cut the file part there.
TEST_F(BulkRequest, ChunkHoldingTheBoundaryLineGetsAnotherBoundary) {
  // One quoted field holds a CRLF, the boundary line and another CRLF, and a later row holds the
  // closing delimiter. A body using "boundary" would be cut at either of these.
  const std::string chunk = "key,note\nACME,\"a\r\n--boundary\r\nb\"\nBETA,--boundary--\n";
  std::size_t written = 0;
  ASSERT_FALSE(base::WriteFile(chunkPath, chunk, written));
  service.Answer({200, R"({"errors":{}})", "application/json", {}});
  KAResponse out;
  base::Error err = UploadRequest(setup.client(console, service.url(), base::kSecond), setup.args,
                                  chunkPath, out);
  ASSERT_FALSE(err) << err.text();

  kavro::testing::RecordedRequest sent = service.last();
  const std::string contentType = sent.header("Content-Type");
  EXPECT_TRUE(contentType.starts_with("multipart/form-data; boundary=")) << contentType;
  // A boundary other than the default is chosen for this chunk.
  EXPECT_NE(contentType, "multipart/form-data; boundary=boundary");
  std::map<std::string, std::string> parts;
  for (const auto& part : sent.parts) parts[part.name] = part.content;
  // The whole chunk still arrives as one file part next to the type.
  EXPECT_EQ(parts, (std::map<std::string, std::string>{{"type", "company"}, {"file", chunk}}));
}

// Another stage's failure cancels the run; an upload waiting to retry must not sit it out.
TEST_F(BulkRequest, CancellationEndsARetryWait) {
  service.Answer({429, "busy", "text/plain", {}});
  // Cancellation is requested before the call. With a one-hour interval, the test would hang for
  // that hour if the retry wait ignored the token.
  std::stop_source cancelled;
  cancelled.request_stop();
  KAResponse out;
  base::Error err = UploadRequest(setup.client(console, service.url(), 3600 * base::kSecond),
                                  setup.args, chunkPath, out, cancelled.get_token());
  EXPECT_EQ(err.text(), base::Cancelled().text());
  // The first request still goes out; only the wait after the 429 is cut short.
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace kavro::common
