#include "base/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "support/fake_service.hpp"

namespace kavro::base::http {
namespace {

using kavro::testing::CannedAnswer;
using kavro::testing::FakeService;

TEST(HttpCanonicalHeaderKey, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"etag", "Etag"},
      {"x--y", "X--Y"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.name), c.want) << c.name;
}

TEST(HttpRetryAfter, SecondsOrAnHttpDateOnA429Or503) {
  using std::chrono::seconds;
  // Wed, 21 Oct 2015 07:28:00 GMT
  const auto now = std::chrono::system_clock::from_time_t(1445412480);
  struct Case {
    int status;
    const char* value;  // nullptr: no such field
    std::optional<Duration> want;
  } cases[] = {
      {429, "120", seconds(120)},
      {503, " 3 ", seconds(3)},
      {429, "0", seconds(0)},
      {429, "99999999999999999999999", seconds(24 * 60 * 60)},
      {429, "Wed, 21 Oct 2015 07:28:30 GMT", seconds(30)},
      {503, "Wednesday, 21-Oct-15 07:29:00 GMT", seconds(60)},
      {503, "Wed Oct 21 07:28:05 2015", seconds(5)},
      {429, "Wed, 21 Oct 2015 07:00:00 GMT", seconds(0)},
      {429, "-5", std::nullopt},
      {429, "soon", std::nullopt},
      {429, "", std::nullopt},
      {429, nullptr, std::nullopt},
      {500, "120", std::nullopt},
      {200, "120", std::nullopt},
  };
  for (const Case& c : cases) {
    Response response;
    response.status = c.status;
    if (c.value) response.headers["Retry-After"] = {c.value};
    EXPECT_EQ(RetryAfter(response, now), c.want) << c.status << " " << (c.value ? c.value : "-");
  }
}

TEST(HttpClient, GetReturnsStatusCanonicalHeadersAndBody) {
  FakeService service;
  service.Answer({418, "short and stout", "text/plain", {{"x-multi", "a"}, {"X-MULTI", "b"}}});
  Client client;
  Response response;
  ASSERT_FALSE(client.Get(service.url() + "/v2/people?limit=0&token=a%26b", response));
  EXPECT_EQ(response.status, 418);
  EXPECT_EQ(response.body, "short and stout");
  EXPECT_EQ(response.headers["Content-Type"], std::vector<std::string>{"text/plain"});
  EXPECT_EQ(response.headers["X-Multi"], (std::vector<std::string>{"a", "b"}));
  auto request = service.last();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v2/people");
  EXPECT_EQ(request.query, "limit=0&token=a%26b");
}

TEST(HttpClient, PostFormAndPutWithBodyAndHeaders) {
  FakeService service;
  Client client(10 * kSecond);
  Response response;
  ASSERT_FALSE(
      client.PostForm(service.url() + "/form", {{"b", {"x y"}}, {"a", {"1&2", "3"}}}, response));
  auto posted = service.last();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.body, "a=1%262&a=3&b=x+y");
  EXPECT_EQ(posted.header("Content-Type"), "application/x-www-form-urlencoded");

  Request put;
  put.method = "PUT";
  put.url = service.url() + "/v2/customdata/alpha?token=t";
  put.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Trace", "7"}};
  put.body = "type=company&version=7";
  ASSERT_FALSE(client.Do(put, response));
  auto sent = service.last();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.body, "type=company&version=7");
  EXPECT_EQ(sent.header("X-Trace"), "7");
}

TEST(HttpClient, StreamsABodyFromAReader) {
  FakeService service;
  Client client;
  std::string source(100000, 'x');
  size_t offset = 0;
  for (std::int64_t size : {std::int64_t(source.size()), std::int64_t(-1)}) {
    offset = 0;
    Request request;
    request.method = "POST";
    request.url = service.url() + "/bulk";
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.bodySize = size;
    request.bodyReader = [&](char* buffer, size_t capacity) {
      size_t n = std::min(capacity, source.size() - offset);
      std::copy_n(source.data() + offset, n, buffer);
      offset += n;
      return n;
    };
    Response response;
    Error err = client.Do(request, response);
    ASSERT_FALSE(err) << size << ": " << err.text();
    EXPECT_EQ(response.status, 200) << size;
    EXPECT_TRUE(service.last().body == source) << size << ": " << service.last().body.size();
  }
}

TEST(HttpClient, FollowsRedirectsAndKeepsOnlyTheLastAnswersHeaders) {
  FakeService service;
  service.AnswerNext({302, "", "text/plain", {{"Location", "/moved"}, {"X-First", "1"}}});
  service.Answer({200, "here", "text/plain", {}});
  Client client;
  Response response;
  ASSERT_FALSE(client.Get(service.url() + "/start", response));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "here");
  EXPECT_EQ(response.headers.count("X-First"), 0u);
  EXPECT_EQ(service.last().path, "/moved");
}

// A redirect is the service asking for the request again, so a 307 of a change within its
// origin sends the same body to the new address (the rewind refused to a dead connection).
TEST(HttpClient, SameOriginRedirectSendsTheBodyAgain) {
  FakeService service(FakeService::Connections::KeptAlive);
  service.AnswerNext({307, "", "text/plain", {{"Location", "/moved"}}});
  Client client(10 * kSecond);
  Request put;
  put.method = "PUT";
  put.url = service.url() + "/start";
  put.body = "type=company&version=7";
  Response response;
  Error err = client.Do(put, response);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(response.status, 200);
  auto received = service.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].path, "/moved");
  EXPECT_EQ(received[1].method, "PUT");
  EXPECT_EQ(received[1].body, put.body);
}

TEST(HttpClient, TransportErrorNamesTheShownAddressOnly) {
  std::string secretUrl =
      "http://127.0.0.1:" + std::to_string(kavro::testing::ClosedPort()) + "/x?token=SECRET";
  std::string shownUrl = "http://127.0.0.1/x?token=SE****";
  Client client;
  Response response;
  Error err = client.Get(secretUrl, response, shownUrl);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("Get \"" + shownUrl + "\": ")) << err.text();
  EXPECT_EQ(err.text().find("SECRET"), std::string::npos) << err.text();
  EXPECT_EQ(response.status, 0);
}

TEST(HttpClient, TransportErrorsMaskAUserAndPasswordInTheAddress) {
  std::string url =
      "http://kavro:pa55word@127.0.0.1:" + std::to_string(kavro::testing::ClosedPort()) +
      "/x?token=t";
  Client client;
  Response response;
  Error err = client.Get(url, response);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("Get \"http://****@127.0.0.1:")) << err.text();
  EXPECT_EQ(err.text().find("pa55word"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find("kavro:"), std::string::npos) << err.text();
}

// Every request with a body, as the calls send them: an in-memory body and a streamed one.
std::vector<std::pair<const char*, Request>> requestsWithABody(const std::string& base) {
  std::vector<std::pair<const char*, Request>> requests;
  Request increase;
  increase.method = "POST";
  increase.url = base + "/v2/customdata/alpha/versions/increase?token=t";
  increase.body = "type=company";
  requests.emplace_back("form POST", increase);
  Request put = increase;
  put.method = "PUT";
  put.url = base + "/v2/customdata/alpha/versions/7?token=t";
  put.body = "type=company&versionStatus=deleted";
  requests.emplace_back("PUT", put);
  Request streamed = increase;
  streamed.url = base + "/v2/customdata/alpha/bulk?token=t&type=";
  streamed.body.clear();
  streamed.bodySize = 6;
  // Reads "a,b,c\n" once and then nothing, as a file source does: a second sending would go
  // out empty or short.
  streamed.bodyReader = [sent = std::make_shared<bool>(false)](char* buffer, size_t capacity) {
    if (*sent || capacity < 6) return size_t{0};
    *sent = true;
    std::copy_n("a,b,c\n", 6, buffer);
    return size_t{6};
  };
  requests.emplace_back("streamed POST", streamed);
  return requests;
}

// libcurl sends a request again by itself when a kept connection closes before the answer,
// rewinding its body. A request whose body went out may have been acted on: it fails instead.
TEST(HttpClient, RequestIsNotSentAgainWhenItsKeptConnectionDropsAfterTheBody) {
  FakeService service(FakeService::Connections::KeptAlive);
  for (auto& [name, request] : requestsWithABody(service.url())) {
    SCOPED_TRACE(name);
    Client client(10 * kSecond);
    Response response;
    ASSERT_FALSE(client.Get(service.url() + "/first", response));
    const size_t before = service.requests().size();
    CannedAnswer dropped;
    dropped.fault = kavro::testing::Fault::Drop;
    service.AnswerNext(dropped);
    Error err = client.Do(request, response);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().ends_with(": " + std::string(kNotSentAgain))) << err.text();
    EXPECT_EQ(response.status, 0);
    auto received = service.requests();
    ASSERT_EQ(received.size(), before + 1);
    // It went over the kept connection of the first request.
    EXPECT_EQ(received.back().clientPort, received[before - 1].clientPort);
  }
}

// The other half: a kept connection that the service closed while it sat idle is noticed
// before a byte of the next request goes out, and that request goes through on a new one.
TEST(HttpClient, KeptConnectionClosedWhileIdleCarriesNoRequestAndANewOneDoes) {
  FakeService service(FakeService::Connections::KeptAlive);
  size_t closed = 0;
  for (auto& [name, request] : requestsWithABody(service.url())) {
    SCOPED_TRACE(name);
    Client client(10 * kSecond);
    Response response;
    CannedAnswer closing{200, "{}", "application/json", {}};
    closing.fault = kavro::testing::Fault::CloseAfter;
    service.AnswerNext(closing);
    ASSERT_FALSE(client.Get(service.url() + "/first", response));
    const size_t before = service.requests().size();
    service.WaitForClosedConnections(++closed);
    Error err = client.Do(request, response);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(response.status, 200);
    auto received = service.requests();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_NE(received.back().clientPort, received[before - 1].clientPort);
    EXPECT_EQ(received.back().method, request.method);
    EXPECT_EQ(received.back().body, request.bodyReader ? "a,b,c\n" : request.body);
  }
}

// One connection carries every request of a client's thread, changes included, whatever the
// status, and whether or not the caller wants the body.
TEST(HttpClient, OneKeptConnectionCarriesEveryKindOfRequest) {
  FakeService service(FakeService::Connections::KeptAlive);
  service.Answer({404, "{\"message\":\"no such portfolio\"}", "application/json", {}});
  Client client(10 * kSecond);
  Response response;
  ASSERT_FALSE(client.Get(service.url() + "/v2/customdata/alpha?token=t&type=company", response));
  for (auto& [name, request] : requestsWithABody(service.url())) {
    request.wantBody = &NoBody;
    ASSERT_FALSE(client.Do(request, response)) << name;
    EXPECT_EQ(response.status, 404) << name;
    EXPECT_EQ(response.body, "") << name;
  }
  ASSERT_FALSE(client.PostForm(service.url() + "/v2/people", {{"taxIds", {"A,B"}}}, response));
  EXPECT_EQ(service.requests().size(), 5u);
  EXPECT_EQ(service.connections(), 1u);
}

// A body the caller does not want is read only within bounds: one that never comes, or one
// too long, ends the exchange (and its connection), with the status still the answer.
TEST(HttpClient, UnwantedBodyIsNotWaitedForNorReadWhole) {
  struct Case {
    const char* name;
    std::string body;
    kavro::testing::Fault fault;
  } cases[] = {
      {"stalled", "{\"items\":[]}", kavro::testing::Fault::StallBody},
      {"too long", std::string(kDrainLimit + 1, 'x'), kavro::testing::Fault::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(FakeService::Connections::KeptAlive);
    CannedAnswer answer{200, c.body, "application/json", {}};
    answer.fault = c.fault;
    service.AnswerNext(answer);
    Client client(30 * kSecond);
    Request request;
    request.url = service.url() + "/v2/customdata/alpha?token=t&type=company";
    request.wantBody = &NoBody;
    Response response;
    ASSERT_FALSE(client.Do(request, response));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    ASSERT_FALSE(client.Do(request, response));
    EXPECT_EQ(service.connections(), 2u);
  }
}

TEST(HttpClient, RedirectsLeaveTheOriginOnlyAsAFailure) {
  FakeService elsewhere;
  FakeService service;
  service.Answer({307, "", "text/plain", {{"Location", elsewhere.url() + "/v2/people"}}});
  Client client(10 * kSecond);
  Response response;
  Error err = client.PostForm(service.url() + "/v2/people", {{"token", {"SECRET"}}}, response);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Post \"" + service.url() +
                            "/v2/people\": refused a redirect to another origin (" +
                            elsewhere.url() + ")");
  EXPECT_EQ(response.status, 0);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Answers one connection with `reply` and closes it: for answers no well-behaved server sends.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char request[4096];
      (void)::read(connection, request, sizeof request);
      (void)::write(connection, reply_.data(), reply_.size());
      ::close(connection);
    });
  }
  ~RawServer() {
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, AnswerCutShortKeepsItsStatusNextToTheError) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Seen: yes\r\n\r\nabc");
  Client client(5 * kSecond);
  Response response;
  Error err = client.Get(server.url(), response);
  ASSERT_TRUE(err);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.headers["X-Seen"], std::vector<std::string>{"yes"});
}

// A small compressed answer can inflate to gigabytes: the bound counts decoded bytes as they
// arrive. The fake service compresses what it sends when asked to, as a real one does.
TEST(HttpClient, AnswerLargerThanTheBoundIsRefusedAsItArrives) {
  FakeService service;
  const std::string big = R"({"pad":")" + std::string(4 << 20, 'x') + R"("})";
  struct Case {
    const char* name;
    std::size_t bound;
    bool refused;
  };
  for (const Case& c :
       {Case{"over the bound", 64 << 10, true}, Case{"exactly at the bound", big.size(), false}}) {
    SCOPED_TRACE(c.name);
    service.Answer({200, big, "application/json", {}});
    Client client(10 * kSecond);
    Request request;
    request.url = service.url() + "/big";
    request.maxBodyBytes = c.bound;
    Response response;
    Error err = client.Do(request, response);
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find("the answer is larger than the 65536 bytes allowed"),
                std::string::npos)
          << err.text();
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(response.headers["Content-Encoding"].size(), 1u);
    } else {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(response.body, big);
    }
  }
}

TEST(HttpClient, RejectsAddressesWithoutHttpScheme) {
  Client client;
  Response response;
  for (const char* url : {"/v2/people?limit=0", "ftp://127.0.0.1/x", "127.0.0.1/x"}) {
    Error err = client.Get(url, response);
    ASSERT_TRUE(err) << url;
    EXPECT_NE(err.text().find("unsupported protocol scheme"), std::string::npos) << err.text();
  }
}

TEST(HttpClient, TimeoutBoundsTheWholeExchange) {
  FakeService service;
  service.Respond([](const kavro::testing::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return CannedAnswer{};
  });
  Client client(200 * kMillisecond);
  Response response;
  Error err = client.Get(service.url() + "/slow", response);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("Get \"" + service.url() + "/slow\": ")) << err.text();
}

TEST(HttpClient, ConcurrentLookupRequestsShareOneClient) {
  FakeService service;
  service.Answer({200, "ok", "text/plain", {}});
  Client client(10 * kSecond);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Response response;
        std::string url = service.url() + "/t" + std::to_string(t) + "?i=" + std::to_string(i);
        if (!client.Get(url, response) && response.body == "ok") ++succeeded;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 100);
  EXPECT_EQ(service.requests().size(), 100u);
}

// Ids travel as path segments; folding "/a/../b" into "/b" would reach another resource.
TEST(HttpClient, KeepsDotSegmentsOfTheAddress) {
  FakeService service;
  Client client;
  Response response;
  ASSERT_FALSE(client.Get(service.url() + "/v2/customdata/../versions/./7?type=company", response));
  EXPECT_EQ(service.last().path, "/v2/customdata/../versions/./7");
}

}  // namespace
}  // namespace kavro::base::http
