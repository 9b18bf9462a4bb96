#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json/read.hpp"
#include "base/retry.hpp"
#include "base/url.hpp"
#include "common/request/api_error.hpp"
#include "common/request/config.hpp"
#include "common/request/retry_rule.hpp"

namespace kavro::common {

struct CollectionType;

/// One item as the service sends it, kept whole; numbers are doubles.
using KAItem = base::json::Object;

/// The page description of an answer envelope.
struct KAMeta {
  std::int64_t Count = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::string Ordering;
};

/// The answer envelope of people lookups and bulk uploads.
struct KAResponse {
  bool Error = false;
  std::string Message;
  std::string Code;
  std::vector<KAItem> Items;
  KAMeta Meta;
  std::map<std::string, std::string> Errors;
};

/// The members of a record, one reader call each.
inline void ReadMember(base::json::ObjectReader& reader, std::string_view name, bool& into) {
  reader.Bool(name, into);
}
inline void ReadMember(base::json::ObjectReader& reader, std::string_view name,
                       std::int64_t& into) {
  reader.Int(name, into);
}
inline void ReadMember(base::json::ObjectReader& reader, std::string_view name, std::string& into) {
  reader.Text(name, into);
}
inline void ReadMember(base::json::ObjectReader& reader, std::string_view name,
                       std::optional<base::json::DateTime>& into) {
  reader.Time(name, into);
}

/// Reads the members named in `namesAndFields` (a name, then the field of `out` it fills, and
/// so on) of the object `reader` reads, in their order, with the reader's rules; the first
/// failure stays in the reader.
template <typename Record, typename Field, typename... Rest>
void ReadMembers(base::json::ObjectReader& reader, Record& out, std::string_view name,
                 Field Record::*field, Rest... namesAndFields) {
  ReadMember(reader, name, out.*field);
  if constexpr (sizeof...(Rest) > 0) ReadMembers(reader, out, namesAndFields...);
}

/// Decodes a page description (the envelope's "Meta") with the record rules.
void DecodeKAMeta(const base::json::Value& value, KAMeta& meta, base::Error& err);

/// Decodes an envelope with the record rules (case-blind keys, strict types). On failure
/// `out` may be partly filled.
base::Error DecodeKAResponse(std::string_view body, KAResponse& out);

/// The message of an answer envelope for an exchange that failed.
std::string UnreachableMessage();

/// An address of the service, and the same address as texts may show it (the token in its
/// peekable form only). Every address that carries the token is built by MakeAddress.
struct Address {
  std::string url;
  std::string shown;
};

/// One field of an address's query; a secret one is shown in its peekable form only.
struct QueryField {
  std::string_view name;
  std::string_view value;
  bool secret = false;
};

/// "<base><path>?<name>=<value>&..." in the order given, names and values query-escaped, so
/// that a value holding "&", "+" or "=" still arrives whole as that one value. `base` and `path`
/// are used exactly as given: a path segment taken from input must be path-escaped first.
Address MakeAddress(std::string_view base, std::string_view path,
                    const std::vector<QueryField>& query);

/// The API client of one command: the session (base URL, token, time-out, retry policy) bound
/// to one collection type, and the transport every one of its exchanges goes through. A plain
/// value; the command owns it, and its tasks may share it read-only (every operation is const
/// and safe to call from several threads).
struct KavroApiClient {
  std::string baseUrl;  ///< without a trailing "/"
  std::string token;
  base::RetryPolicy retry;
  std::string collectionType;  ///< "person", "company": the type the service is told
  std::string lookupPath;      ///< the collection type's lookup endpoint: "/v2/people"
  /// The members leading to an item's key in a lookup answer, outer first; they view the
  /// collection type's own (static) names.
  std::vector<std::string_view> itemKey;
  std::int64_t numWorkers = 0;  ///< lookups under way at once
  std::int64_t maxLimit = 0;    ///< the "limit" a lookup sends
  /// Where failed answers and retries are reported; the run's console, which outlives the
  /// client.
  base::Console* console = nullptr;

  /// The lookup address; the token goes in the form.
  Address downloadAddress() const;

  /// `baseUrl` + `path` with the token as the first query field, then `query`.
  Address address(std::string_view path, std::vector<QueryField> query = {}) const;

  /// One exchange over the client's transport (bounded by the run's HTTP time-out, traced
  /// as the run asks): the answer whatever its status, or the transport error.
  base::Error exchange(const base::http::Request& request, base::http::Response& response) const;

  /// Form POST of `fields` and the token (in the body, never in the address) to `address`;
  /// the answer whatever its status, or the transport error. Requesting `abort` abandons the
  /// exchange under way.
  base::Error postForm(const Address& address, base::Values fields, base::http::Response& response,
                       std::stop_token abort = {}) const;

  /// postForm, judged by handleApiResponse.
  base::Error performRequest(const Address& address, base::Values fields, KAResponse& out) const;

  /// A text that came from the service (a message, a per-key error, a transport failure's
  /// reason) as it may be shown, logged or stored: the token masked (MaskToken). Every such
  /// text passes here before it leaves the request layer.
  std::string masked(std::string text) const;

  // An answer is judged in one of two ways: by its envelope (the lookup and the bulk upload,
  // whose answers say what became of each key) or by its status alone (the collection calls
  // and the ping, whose 200 says it all).

  /// Turns one exchange into an envelope and an error, by the status and then the body:
  /// transport failure: Error true, the unreachable message, non-fatal 400 "Bad Request";
  /// status 408/429/502/504: non-fatal API error of the status, whether or not its body came
  /// whole (and so is a 503 that asks for a wait in its Retry-After field); any other body cut
  /// short: Error true, "ReadBodyError", non-fatal 400; status
  /// 400/401/403: fatal API error of the status; any other status: an undecodable body gives
  /// "UnmarshalError" and a non-fatal 400, a decoded envelope with Error true gives a plain
  /// error with its Message, else no error. The envelope's message, code and per-key errors
  /// are `masked`. Every status but 200 prints the printApiError
  /// report (with the body, the token masked) first. `response` is null when nothing came back.
  base::Error handleApiResponse(const base::http::Response* response,
                                const base::Error& transportError, KAResponse& out) const;

  /// Turns one exchange into an error by its status alone: the transport error as it is;
  /// any status but 200 gives NewCustomDataError of it, after the printApiError report
  /// (without the body) when `printReport` is set, naming `caller` as the place; 200 gives none.
  base::Error handleStatus(const base::http::Response& response, const base::Error& transportError,
                           bool printReport,
                           std::source_location caller = std::source_location::current()) const;

  /// One exchange of `call` judged by handleStatus, tried as the call's retry rule says;
  /// `response` is the last answer.
  base::Error performByStatus(Call call, const base::http::Request& request,
                              base::http::Response& response, bool printReport,
                              std::source_location caller = std::source_location::current()) const;

 private:
  friend KavroApiClient NewKavroApiClient(const KAConf& conf, base::Console& console,
                                          std::string_view endpointSuffix,
                                          std::string collectionType,
                                          std::shared_ptr<const base::http::Transport> transport);

  std::shared_ptr<const base::http::Transport> transport_;
};

/// The request trace of the run configuration on `console`, the token shown in its peekable
/// form wherever it appears (MaskToken).
base::http::Trace RequestTrace(const KAConf& conf, base::Console& console);

/// Builds a client from the run configuration and its collection type's data, reporting on
/// `console`: the transport `transport`, or when null an HTTP client with
/// `conf.HttpDefaultTimeout` and RequestTrace(conf, console); one trailing "/" removed from the
/// base URL, and `lookupPath` = `endpointSuffix`. `collectionType` may be "" for a client that
/// never tells the service a type.
KavroApiClient NewKavroApiClient(const KAConf& conf, base::Console& console,
                                 std::string_view endpointSuffix, std::string collectionType,
                                 std::shared_ptr<const base::http::Transport> transport = nullptr);

/// The client of a collection type: its lookup endpoint, its item key and its name as the
/// service knows it; the console and transport as NewKavroApiClient says.
std::shared_ptr<KavroApiClient> NewCollectionApiClient(
    const KAConf& conf, base::Console& console, const CollectionType& type,
    std::shared_ptr<const base::http::Transport> transport = nullptr);

/// An envelope with Error true and Message the error's text, and the same error.
base::Error NewKAResponseWithError(const base::Error& err, KAResponse& out);

/// Writes the diagnostic report of a failed answer to standard error of `console`: the
/// caller's place,
/// "API Error:", the status, the header map as "map[Name:[v1 v2] ...]" (names sorted), and
/// the body line only when `body` is given. Every occurrence of `token` in the header fields
/// and the body, raw or percent-encoded, is shown in its peekable form.
void printApiError(base::Console& console, const base::http::Response& response,
                   const std::string* body, std::string_view token,
                   std::source_location caller = std::source_location::current());

}  // namespace kavro::common
