#include "base/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/console.hpp"
#include "base/retry.hpp"

namespace kavro::base::http {
namespace {

constexpr long kMaxRedirects = 10;
// Seconds a connection may sit idle and still carry a request with a body.
constexpr long kChangeIdleReuse = 2;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTokenByte(unsigned char c) { return c > ' ' && c < 0x7f && c != ':'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Error texts name the operation the way users of HTTP tools read it: "Get", "Post", "Put".
std::string operationName(std::string_view method) {
  std::string name;
  for (char c : method) name.push_back(name.empty() ? asciiUpper(c) : asciiLower(c));
  return name;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The "user:password@" of an address, "" when it has none. A user name may itself be a key, so
// the whole part is a secret.
std::string_view userinfoOf(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
}

void maskUserinfo(std::string& text, std::string_view url) {
  std::string_view userinfo = userinfoOf(url);
  if (!userinfo.empty()) replaceAll(text, std::string(userinfo), "****@");
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

std::string curlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return {};
  std::string copy(value);
  curl_free(value);
  for (char& c : copy) c = asciiLower(c);
  return copy;
}

// The origin of `address`, resolved against `base` when it is relative (a Location header).
std::optional<Origin> originOf(const char* base, const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::nullopt;
  if (base != nullptr && curl_url_set(parsed.get(), CURLUPART_URL, base, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(parsed.get(), CURLUPART_URL, address.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  Origin origin{curlPart(parsed.get(), CURLUPART_SCHEME, 0),
                curlPart(parsed.get(), CURLUPART_HOST, 0),
                curlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (origin.scheme.empty() || origin.host.empty()) return std::nullopt;
  return origin;
}

// What the callbacks of one exchange share.
struct Exchange {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Headers* headers = nullptr;
  std::string* body = nullptr;
  std::optional<Origin> origin;
  bool headersDone = false;   // the current answer's header block has ended
  bool bodySkipped = false;   // stopped on purpose once the status was known
  bool bodyTooLarge = false;  // stopped once the body passed the request's bound
  std::string refusal;        // why the exchange was stopped otherwise

  // The request body goes out through the read callback, so that libcurl can only send it
  // again by asking for a rewind first, or by starting the request over.
  size_t bodyOffset = 0;       // of `request->body`, when there is no reader
  bool bodyHandedOut = false;  // a byte of the body went to libcurl since the last rewind
  bool redirected = false;     // the service asked for the request at another address
  bool notSentAgain = false;   // a second sending of the body was refused

  // An unwanted body is read and dropped within bounds, so the connection stays usable.
  bool draining = false;
  size_t drained = 0;
  std::chrono::steady_clock::time_point drainDeadline;
};

// Called at the end of each header block; false stops the exchange. The token rides in the
// address or the form, and libcurl would carry both to wherever a redirect points (a 307
// re-posts the form), so a redirect leaves the request's origin only as a failure.
bool onHeadersDone(Exchange& exchange) {
  long status = 0;
  curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer, or a proxy's answer to CONNECT: the real one is still to come.
  if (status < 200) return true;
  auto location = exchange.headers->find("Location");
  bool redirect = status >= 300 && status < 400 && status != 304 && status != 305;
  if (redirect && location != exchange.headers->end() && !location->second.empty()) {
    char* current = nullptr;
    curl_easy_getinfo(exchange.curl, CURLINFO_EFFECTIVE_URL, &current);
    std::optional<Origin> target = originOf(current, location->second.back());
    if (!target || !exchange.origin || *target != *exchange.origin) {
      exchange.refusal = "refused a redirect to another origin (" +
                         (target ? target->text() : std::string("an unreadable address")) + ")";
      return false;
    }
    exchange.redirected = true;
    return true;
  }
  if (exchange.request->wantBody && !exchange.request->wantBody(static_cast<int>(status))) {
    // A body too long to be worth reading is left unread; its connection goes with it.
    curl_off_t length = -1;
    curl_easy_getinfo(exchange.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > static_cast<curl_off_t>(kDrainLimit)) {
      exchange.bodySkipped = true;
      return false;
    }
    exchange.draining = true;
    exchange.drainDeadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDrainTime);
    return true;
  }
  // The body comes in pieces of up to 16 KiB: room for all of it at once spares the copies of
  // a growing buffer. The announced length is trusted only up to a bound.
  constexpr curl_off_t kMaxReserve = 4 << 20;
  curl_off_t length = -1;
  if (curl_easy_getinfo(exchange.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length > 0) {
    exchange.body->reserve(static_cast<size_t>(std::min(length, kMaxReserve)));
  }
  return true;
}

// libcurl guesses "http://" for an address without a scheme and speaks many protocols; the
// service is reached over http or https only, and an address without a scheme is a mistake.
std::string schemeError(std::string_view url) {
  size_t colon = url.find("://");
  std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
  std::string lower;
  for (char c : scheme) lower.push_back(asciiLower(c));
  if (lower == "http" || lower == "https") return {};
  return fmt::format("unsupported protocol scheme \"{}\"", scheme);
}

size_t onBody(char* data, size_t size, size_t count, void* target) {
  auto& exchange = *static_cast<Exchange*>(target);
  const size_t bytes = size * count;
  if (exchange.draining) {
    exchange.drained += bytes;
    // Returning less than was given stops the exchange, and libcurl closes the connection.
    return exchange.drained > kDrainLimit ? 0 : bytes;
  }
  // Counted as the decoded bytes arrive, not after: the bound is about memory.
  if (bytes > exchange.request->maxBodyBytes - exchange.body->size()) {
    exchange.bodyTooLarge = true;
    return 0;
  }
  exchange.body->append(data, bytes);
  return bytes;
}

// Ends a drain whose body does not come in time (libcurl calls this at least once a second
// while it waits).
int onProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& exchange = *static_cast<const Exchange*>(target);
  // An exchange abandoned from outside (a stop request) ends now, not at the time-out.
  if (exchange.request->abort.stop_requested()) return 1;
  return exchange.draining && std::chrono::steady_clock::now() > exchange.drainDeadline ? 1 : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* target) {
  auto& exchange = *static_cast<Exchange*>(target);
  auto& headers = *exchange.headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts the header block of a new answer (a redirect, or after a 100
  // Continue): only the last answer's fields are kept.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    exchange.headersDone = false;
    return size * count;
  }
  if (line.empty()) {
    // Trailers of a chunked body end with a blank line too; only the first one counts.
    if (exchange.headersDone) return size * count;
    exchange.headersDone = true;
    return onHeadersDone(exchange) ? size * count : 0;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  return size * count;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* target) {
  auto& exchange = *static_cast<Exchange*>(target);
  const Request& request = *exchange.request;
  size_t written = 0;
  if (request.bodyReader) {
    written = request.bodyReader(buffer, size * count);
    if (written == kBodyReadFailed) return CURL_READFUNC_ABORT;
  } else {
    written = std::min(size * count, request.body.size() - exchange.bodyOffset);
    std::copy_n(request.body.data() + exchange.bodyOffset, written, buffer);
    exchange.bodyOffset += written;
  }
  if (written > 0) {
    exchange.bodyHandedOut = true;
    exchange.redirected = false;
  }
  return written;
}

// libcurl rewinds the body before it sends the request again on a new connection, when a
// kept one turned out dead. Once a body byte went out the service may have acted on the
// request, so only a redirect the service asked for may send it again.
int onSeekBody(void* target, curl_off_t offset, int origin) {
  auto& exchange = *static_cast<Exchange*>(target);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (exchange.bodyHandedOut && !exchange.redirected) {
    exchange.notSentAgain = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // A reader streams its body once; only a body of no byte handed out is at its start.
  if (exchange.bodyHandedOut && exchange.request->bodyReader) return CURL_SEEKFUNC_CANTSEEK;
  exchange.bodyOffset = 0;
  exchange.bodyHandedOut = false;
  exchange.redirected = false;
  return CURL_SEEKFUNC_OK;
}

// Called before each sending of the request, the first one included. libcurl asks for no
// rewind when the body bytes it took never left its buffer, so the same rule is checked here:
// a body of which a byte went out is not started over.
int onBeforeSend(void* target, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(target);
  if (exchange.bodyHandedOut && !exchange.redirected) {
    exchange.notSentAgain = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string key;
  key.reserve(name.size());
  bool upper = true;
  for (char c : name) {
    key.push_back(upper ? asciiUpper(c) : asciiLower(c));
    upper = c == '-';
  }
  return key;
}

std::optional<Duration> RetryAfter(const Response& response,
                                   std::chrono::system_clock::time_point now) {
  if (response.status != 429 && response.status != 503) return std::nullopt;
  auto field = response.headers.find("Retry-After");
  if (field == response.headers.end() || field->second.empty()) return std::nullopt;
  std::string_view value = field->second.front();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Any count past a day is as good as forever to a caller that caps the wait anyway.
    constexpr std::int64_t kLongest = 24 * 60 * 60;
    std::int64_t seconds = 0;
    for (char c : value) seconds = std::min(kLongest, seconds * 10 + (c - '0'));
    return std::chrono::seconds(seconds);
  }
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(at - now);
}

Error CheckAddress(const std::string& url, const std::string& shownUrl) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return Error::Msg("cannot allocate an address parser");
  // Without a scheme the parser would guess one; the check is only about the address's form.
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK) return {};
  std::string shown = shownUrl.empty() ? url : shownUrl;
  maskUserinfo(shown, url);
  maskUserinfo(shown, shown);
  return Error::Msg(fmt::format("parse \"{}\": {}", shown, curl_url_strerror(code)));
}

namespace {

void applyMasks(std::string& text, const Trace& trace) {
  if (trace.mask) text = trace.mask(std::move(text));
}

// The start of a body, masked, with bytes that would upset a terminal shown as ".", each line
// after `prefix`. A secret that starts within the shown part is masked whole before the cut.
std::string traceBody(std::string_view body, const Trace& trace, std::string_view prefix) {
  std::string shown(body.substr(0, kTraceBodyBytes + trace.maskReach));
  applyMasks(shown, trace);
  if (shown.size() > kTraceBodyBytes) shown.resize(kTraceBodyBytes);
  std::string out;
  out.reserve(shown.size() + 64);
  bool lineStart = true;
  for (char c : shown) {
    if (lineStart) out += prefix;
    lineStart = c == '\n';
    const auto byte = static_cast<unsigned char>(c);
    out += (byte >= 0x20 && byte != 0x7f) || c == '\n' || c == '\t' ? c : '.';
  }
  if (!lineStart) out += '\n';
  if (body.size() > kTraceBodyBytes) {
    out += fmt::format("{}... ({} more bytes)\n", prefix, body.size() - kTraceBodyBytes);
  }
  return out;
}

}  // namespace

std::string TraceText(const Trace& trace, const Request& request, const Response& response,
                      const Error& err, Duration elapsed, std::int64_t attempt) {
  const size_t sent = request.bodyReader
                          ? static_cast<size_t>(std::max<std::int64_t>(request.bodySize, 0))
                          : request.body.size();
  // Each piece is masked once, and a shown address not at all: a short token's shown form
  // holds the token itself, so masking a text again would mask what was masked before.
  auto line = [&trace](std::string piece) {
    applyMasks(piece, trace);
    return piece;
  };
  std::string shownUrl = request.shownUrl.empty() ? line(request.url) : request.shownUrl;
  maskUserinfo(shownUrl, request.url);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string text = fmt::format(
      "debug: {} {} status={} sent={}B received={}B time={}ms attempt={}", request.method, shownUrl,
      response.status != 0 ? std::to_string(response.status) : "none", sent, response.body.size(),
      millis, attempt);
  if (err) text += " error=" + line(err.text());
  text += '\n';
  if (trace.level >= 2) {
    for (const auto& [name, value] : request.headers) {
      text += line(fmt::format("debug: > {}: {}\n", name, value));
    }
    if (!request.bodyReader && !request.body.empty()) {
      text += traceBody(request.body, trace, "debug: > ");
    }
    for (const auto& [name, values] : response.headers) {
      for (const std::string& value : values) {
        text += line(fmt::format("debug: < {}: {}\n", name, value));
      }
    }
    if (!response.body.empty()) text += traceBody(response.body, trace, "debug: < ");
  }
  return text;
}

struct Client::Impl {
  Duration timeout{};
  Trace trace;
  ShareHandle share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  // One handle per thread: libcurl handles are not for concurrent use, and a handle that
  // lives as long as the client keeps its connections open for the next request.
  std::mutex handlesLock;
  std::map<std::thread::id, EasyHandle> handles;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->shareLocks[data].unlock();
  }

  CURL* threadHandle() {
    std::lock_guard guard(handlesLock);
    EasyHandle& handle = handles[std::this_thread::get_id()];
    if (!handle) handle.reset(curl_easy_init());
    return handle.get();
  }

  ~Impl() {
    // Easy handles detach from the share on cleanup, so they go first.
    handles.clear();
    share.reset();
  }
};

Client::Client(Duration timeout, Trace trace) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->timeout = timeout;
  impl_->trace = std::move(trace);
  impl_->share.reset(curl_share_init());
  if (CURLSH* share = impl_->share.get()) {
    // Connections are not shared: libcurl does not support one connection cache used by
    // threads at the same time. Each thread's handle keeps its own.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
  }
}

Client::~Client() = default;

// The one place where every request ends, so the trace sees each of them once.
Error Client::Do(const Request& request, Response& out) const {
  if (impl_->trace.level <= 0 || impl_->trace.console == nullptr) return exchange(request, out);
  const auto started = std::chrono::steady_clock::now();
  Error err = exchange(request, out);
  impl_->trace.console->Err(TraceText(impl_->trace, request, out, err,
                                      std::chrono::steady_clock::now() - started,
                                      CurrentAttempt()));
  return err;
}

Error Client::exchange(const Request& request, Response& out) const {
  out = Response{};
  auto fail = [&](std::string reason) {
    // Whatever libcurl echoes of the address is replaced by the form that may be shown.
    if (!request.shownUrl.empty()) replaceAll(reason, request.url, request.shownUrl);
    std::string shown = request.shownUrl.empty() ? request.url : request.shownUrl;
    for (std::string* text : {&shown, &reason}) {
      maskUserinfo(*text, request.url);
      maskUserinfo(*text, request.shownUrl);
    }
    return Error::Msg(fmt::format("{} \"{}\": {}", operationName(request.method), shown, reason));
  };
  if (std::string bad = schemeError(request.url); !bad.empty()) return fail(bad);

  CURL* curl = impl_->threadHandle();
  if (curl == nullptr) return fail("cannot create a connection handle");
  curl_easy_reset(curl);
  if (impl_->share) curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share.get());

  char reason[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Addresses carry ids as path segments; "." or ".." among them is a name, not a step.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // A change waits between its requests no longer than this for reuse: a service that closes
  // an idle connection just as the next body goes out would otherwise fail that request.
  if (request.method != "GET") curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kChangeIdleReuse);
  if (impl_->timeout > Duration::zero()) {
    // Whole milliseconds for libcurl, at least one: zero would mean no limit at all.
    const auto millis =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(impl_->timeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(millis.count()));
  }

  HeaderList headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  // Waiting for "100 Continue" before each body only costs a round trip.
  addHeader("Expect:");
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);

  Exchange exchange;
  exchange.curl = curl;
  exchange.request = &request;
  exchange.headers = &out.headers;
  exchange.body = &out.body;
  exchange.origin = originOf(nullptr, request.url);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &onSeekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &exchange);
    const std::int64_t size =
        request.bodyReader ? request.bodySize : static_cast<std::int64_t>(request.body.size());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{size});
    if (size < 0) addHeader("Transfer-Encoding: chunked");
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onBeforeSend);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  // libcurl calls this about once a second and at every piece that moves: the way to end an
  // exchange from outside without waiting for the time-out, and to bound a drain.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

  CURLcode code = curl_easy_perform(curl);
  // The handle outlives this call; nothing of this request may stay referenced by it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  if (exchange.bodySkipped || exchange.draining) {
    // Judged by its status alone: how its body ended changes nothing.
    out.body.clear();
    return {};
  }
  if (!exchange.refusal.empty()) {
    out = Response{};
    return fail(exchange.refusal);
  }
  if (code != CURLE_OK && exchange.notSentAgain) {
    out = Response{};
    return fail(std::string(kNotSentAgain));
  }
  if (exchange.bodyTooLarge) {
    out.body.clear();
    return fail(
        fmt::format("the answer is larger than the {} bytes allowed", request.maxBodyBytes));
  }
  if (code != CURLE_OK) {
    // A body cut short is no body at all; the status and header fields stay, so callers
    // can tell an answer that broke off from one that never came.
    out.body.clear();
    if (code != CURLE_PARTIAL_FILE && code != CURLE_RECV_ERROR &&
        code != CURLE_OPERATION_TIMEDOUT && code != CURLE_BAD_CONTENT_ENCODING) {
      out = Response{};
    }
    return fail(reason[0] != '\0' ? std::string(reason) : curl_easy_strerror(code));
  }
  return {};
}

Error Transport::Get(const std::string& url, Response& out, const std::string& shownUrl) const {
  Request request;
  request.url = url;
  request.shownUrl = shownUrl;
  return Do(request, out);
}

Error Transport::PostForm(const std::string& url, const Values& fields, Response& out,
                          const std::string& shownUrl, std::stop_token abort) const {
  Request request;
  request.method = "POST";
  request.url = url;
  request.shownUrl = shownUrl;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = EncodeForm(fields);
  request.abort = std::move(abort);
  return Do(request, out);
}

}  // namespace kavro::base::http
