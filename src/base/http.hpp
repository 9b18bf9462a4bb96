#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/url.hpp"

namespace kavro::base {
class Console;
}  // namespace kavro::base

namespace kavro::base::http {

/// Header fields of an answer: names in canonical form ("Content-Type"), each with its values
/// in the order received. Names are kept in ascending order.
using Headers = std::map<std::string, std::vector<std::string>>;

/// One answer: the final one when redirects were followed.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

/// The largest answer body taken in, counted as it is decoded: a few megabytes of compressed
/// answer can inflate to gigabytes. The largest honest answer, a lookup page of 50 codes with
/// every package, is far below it.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

/// Supplies a request body piece by piece: fills up to `capacity` bytes of `buffer` and returns
/// how many it wrote, 0 at the end. Returning `kBodyReadFailed` aborts the exchange.
using BodyReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;
inline constexpr std::size_t kBodyReadFailed = static_cast<std::size_t>(-1);

/// One request. The body is `body`, or, when `bodyReader` is set, what it supplies
/// (`bodySize` bytes; -1 when unknown, then it is sent chunked).
///
/// Every request may go over a kept connection. When a kept connection turns out dead, the
/// request is sent again on a new one only while no byte of its body has been handed out, so a
/// request the service may have acted on never reaches it twice behind the caller's back; past
/// that point the exchange fails with `kNotSentAgain` as its reason.
struct Request {
  std::string method = "GET";
  std::string url;
  /// The address as error texts may show it (for example with a secret masked); `url` when
  /// empty. A transport error never shows `url` itself when this is set.
  std::string shownUrl;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  BodyReader bodyReader;
  std::int64_t bodySize = -1;
  /// Decides, once the final answer's status and header fields are in, whether its body is
  /// kept. When it returns false the body is read and dropped, so that the connection can
  /// carry the next request; a body longer than `kDrainLimit` or slower than `kDrainTime` ends
  /// the exchange there instead. Either way there is no error: the answer keeps its status and
  /// header fields and has an empty body. Unset: every body is kept.
  std::function<bool(int status)> wantBody;
  /// A body that grows past this many decoded bytes ends the exchange with an error; the
  /// answer keeps its status and header fields.
  std::size_t maxBodyBytes = kMaxAnswerBytes;
  /// Once requested, the exchange under way is abandoned within a moment (an error), rather
  /// than waited for up to the time-out.
  std::stop_token abort;
};

/// The reason of a failed exchange whose kept connection closed once the body had begun to go
/// out: the service may have taken the request in, so it is not sent again.
inline constexpr std::string_view kNotSentAgain =
    "the connection closed after the request was sent; it was not sent again";

/// What an unwanted body may cost before its connection is given up instead.
inline constexpr std::size_t kDrainLimit = 64 * 1024;
inline constexpr Duration kDrainTime = std::chrono::seconds(1);

/// A `wantBody` for answers judged by their status alone.
inline bool NoBody(int) { return false; }
/// A `wantBody` for calls that read the body of a 200 answer only.
inline bool BodyOf200(int status) { return status == 200; }

/// Gives the canonical form of a header name: the first letter and every letter after "-" in
/// capitals, the others in lower case. A name holding a blank or a control byte is kept as is.
std::string CanonicalHeaderKey(std::string_view name);

/// The request trace of a client: one line per request on standard error of `console`
/// (method, address as shown, status, body bytes each way, time, attempt), and at level
/// 2 the header fields and the first kTraceBodyBytes of each body too.
struct Trace {
  std::int64_t level = 0;  ///< 0: no trace
  /// Where the trace lines go; no trace without one. Must outlive the client.
  base::Console* console = nullptr;
  /// Gives a text of the trace as it may be shown, every secret in it masked; none when the
  /// trace holds no secret.
  std::function<std::string(std::string)> mask;
  /// The longest form of a secret `mask` looks for, so that one that starts within the shown
  /// part of a body is masked whole before the body is cut.
  std::size_t maskReach = 0;
};
inline constexpr std::size_t kTraceBodyBytes = 2048;

/// The trace of one finished exchange as it is printed: whole lines, every text masked once
/// (a request's shownUrl is taken as already shown).
/// `elapsed` is its time, `attempt` its number, `err` the transport error (none when it had an
/// answer).
std::string TraceText(const Trace& trace, const Request& request, const Response& response,
                      const Error& err, Duration elapsed, std::int64_t attempt);

/// The wait a 429 or 503 answer asks for in its Retry-After field, in seconds or as an HTTP
/// date (a date in the past asks for no wait); none for another status, or a field that is
/// missing or unreadable. `now` is the time the date is measured from.
std::optional<Duration> RetryAfter(const Response& response,
                                   std::chrono::system_clock::time_point now);

/// Checks that `url` can be parsed as an address; the error text is `parse "<shownUrl>": <why>`
/// (`url` shown when `shownUrl` is empty; a user and password in it shown as "****"). It does
/// not check the scheme: that is left to the exchange.
Error CheckAddress(const std::string& url, const std::string& shownUrl = {});

/// One exchange with a service: a request in, its answer or a transport error out. Abstract
/// so that tests can answer without a socket; the program's one is Client.
class Transport {
 public:
  virtual ~Transport() = default;

  /// Sends the request and fills `out` with the answer, whatever its status. A failure to
  /// exchange (bad address, no connection, time-out, a redirect to another origin) is returned
  /// as an error whose text is `<Method> "<shownUrl>": <reason>`, for example
  /// `Get "http://h/x": Couldn't connect ...`; a user and password inside the address are shown
  /// as "****" there.
  /// When the answer's status and header fields arrived but its body could not be read to its
  /// end, `out` keeps them (with an empty body) next to the error; otherwise `out.status` is 0.
  virtual Error Do(const Request& request, Response& out) const = 0;

  /// GET of `url`; `shownUrl` as in Request.
  Error Get(const std::string& url, Response& out, const std::string& shownUrl = {}) const;

  /// POST of `fields` form-encoded, with "Content-Type: application/x-www-form-urlencoded".
  Error PostForm(const std::string& url, const Values& fields, Response& out,
                 const std::string& shownUrl = {}, std::stop_token abort = {}) const;
};

/// The Transport over libcurl: redirects followed (up to 10) within the origin (scheme,
/// host and port) of the request, a redirect elsewhere failing the exchange; proxies from the
/// environment (http_proxy, https_proxy, no_proxy), certificate checks on, only the http and
/// https schemes. Safe for concurrent use: each thread gets its own connection handle, kept
/// for the client's life so connections are reused; DNS answers and TLS sessions are shared
/// between the threads. Callers share one client through a shared_ptr or a reference.
class Client final : public Transport {
 public:
  /// `timeout` bounds each whole exchange (connecting, redirects, reading the answer);
  /// 0 sets no overall limit, leaving only the connection-level ones.
  explicit Client(Duration timeout = Duration::zero(), Trace trace = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// As Transport::Do; with a trace, every call ends by printing its trace.
  Error Do(const Request& request, Response& out) const override;

 private:
  Error exchange(const Request& request, Response& out) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::base::http
