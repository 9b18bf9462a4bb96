#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json_read.hpp"
#include "base/url.hpp"
#include "common/request/api_error.hpp"
#include "common/request/config.hpp"

namespace kavro::company {
struct KAConf;
}
namespace kavro::people {
struct KAConf;
}

namespace kavro::common {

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

/// Decodes an envelope with the record rules (case-blind keys, strict types). On failure
/// `out` may be partly filled.
base::Error DecodeKAResponse(std::string_view body, KAResponse& out);

/// Gives the input key an answer item belongs to; "" when the item has none.
using KeyExtractor = std::function<std::string(const KAItem&)>;

/// The key extractor of clients that never look items up.
inline std::string NoKey(const KAItem&) { return {}; }

/// The message of an answer envelope for an exchange that failed.
std::string UnreachableMessage();

/// The API client of one command: the HTTP client with the run's time-out, bound to one
/// collection type. A plain value; the command owns it, and its tasks may share it read-only
/// (every operation is const and safe to call from several threads).
struct KavroApiClient {
  std::shared_ptr<const base::http::Client> http;
  std::string downloadEndpoint;  ///< base URL + the collection type's lookup endpoint
  KeyExtractor extractKey;
  std::string docType;  ///< "person", "company", or as the command chose
  KAConf conf;          ///< BaseUrl without a trailing "/"

  /// Form POST of `fields` to `address`, judged by handleApiResponse. `shownAddress` is the
  /// address as error texts may show it (the token masked); `address` when empty.
  base::Error performRequest(const std::string& address, const base::Values& fields,
                             KAResponse& out, const std::string& shownAddress = {}) const;

  /// Turns one exchange into an envelope and an error, by the status and then the body:
  /// transport failure: Error true, the unreachable message, non-fatal 400 "Bad Request";
  /// status 408/429/502/504: non-fatal API error of the status, whether or not its body came
  /// whole; any other body cut short: Error true, "ReadBodyError", non-fatal 400; status
  /// 400/401/403: fatal API error of the status; any other status: an undecodable body gives
  /// "UnmarshalError" and a non-fatal 400, a decoded envelope with Error true gives a plain
  /// error with its Message, else no error. Every status but 200 prints the printApiError
  /// report (with the body, `token` masked) first. `response` is null when nothing came back.
  base::Error handleApiResponse(const base::http::Response* response,
                                const base::Error& transportError, KAResponse& out,
                                std::string_view token) const;
};

/// Builds a client: an HTTP client with `conf.HttpDefaultTimeout`, one trailing "/" removed
/// from the base URL, and `downloadEndpoint` = that base URL + `endpointSuffix`.
KavroApiClient NewKavroApiClient(const KAConf& conf, std::string_view endpointSuffix,
                                 std::string docType, KeyExtractor extractKey);

/// The people client: "/v2/people", "person", the key is the item's base.taxId text.
std::shared_ptr<KavroApiClient> NewPeopleApiClient(const people::KAConf& conf);

/// The company client: "/v2/company", "company", the key is the item's id text.
std::shared_ptr<KavroApiClient> NewCompanyApiClient(const company::KAConf& conf);

/// The first "token" value of a form or query, "" when it has none.
std::string_view TokenField(const base::Values& fields);

/// An envelope with Error true and Message the error's text, and the same error.
base::Error NewKAResponseWithError(const base::Error& err, KAResponse& out);

/// Writes the diagnostic report of a failed answer to standard error: the caller's place,
/// "API Error:", the status, the header map as "map[Name:[v1 v2] ...]" (names sorted), and
/// the body line only when `body` is given. Every occurrence of `token` in the header fields
/// and the body, raw or percent-encoded, is shown in its peekable form.
void printApiError(const base::http::Response& response, const std::string* body,
                   std::string_view token,
                   std::source_location caller = std::source_location::current());

}  // namespace kavro::common
