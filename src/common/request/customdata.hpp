#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/read.hpp"
#include "common/args/args.hpp"
#include "common/request/client.hpp"

namespace kavro::common {

/// One version of a collection (the upload's view).
struct KACustomDataVersion {
  bool Active = false;
  std::string Version;
  std::string Status;  ///< "new", "enabled" or "deleted"
};

/// One collection, its versions newest first, in the order of the answer.
struct KACustomDataInfo {
  std::string Id;
  std::string Label;
  std::string Type;
  std::vector<KACustomDataVersion> Versions;
};

struct KACustomDataResponse {
  KACustomDataInfo Item;
};

/// The same shapes as read by the version listing.
using ListVersionsResponseVersion = KACustomDataVersion;
using ListVersionsResponseItem = KACustomDataInfo;

struct ListVersionsSchemaResponse {
  ListVersionsResponseItem Item;
};

/// The processing state of one collection.
struct ProgressResponseItem {
  std::string Collection;
  std::string Status;
  std::string Type;
  std::string UploadType;
  std::int64_t TotalItems = 0;
  std::int64_t Lag = 0;
  std::optional<base::json::DateTime> Started;
  std::optional<base::json::DateTime> Ended;

  /// The status block: a tab-indented line per shown field ("\tStatus:     %32s\n", Total and
  /// Lag when above 0, "Started at"/"Ended at" when present, as "15:04:05 2 Jan 2006").
  std::string getInfo() const;
};

struct ProgressSchemaResponse {
  std::vector<ProgressResponseItem> Items;
};

/// The processing status keyed by the requested collection identifier.
struct ProgressResponse {
  std::map<std::string, std::vector<ProgressResponseItem>> Items;
};

struct VersionCountResponseItem {
  std::string Id;
  std::string Label;
  std::string Type;
  std::string Version;
  std::int64_t Count = 0;
};

struct VersionCountSchemaResponse {
  VersionCountResponseItem Item;
};

// The calls below make one exchange each and accept status 200 only; any other status prints
// the printApiError report (without body) and returns NewCustomDataError of it. Collection and
// version identifiers are escaped as path segments and the token as a query value, so no
// input can add a path level or change the query. A transport error names the address with
// the token in its peekable form only. The token and the collection type sent are the
// client's.

/// GET /v2/customdata/{customData}?token&type; none when the collection can be used.
base::Error CheckCustomDataExists(const KavroApiClient& client, const std::string& customData);

/// The same, reading the answer: `out` is the collection as the answer describes it (the
/// service lists its versions, newest first), or empty when the body does not decode.
base::Error CheckCustomDataExists(const KavroApiClient& client, const std::string& customData,
                                  KACustomDataResponse& out);

/// GET .../{customData}/versions. On a decoding failure `out` is partly filled.
base::Error GetCustomDataVersion(const KavroApiClient& client, const std::string& customData,
                                 KACustomDataResponse& out);

/// GET .../{collection}/progress; `out` holds one entry keyed by `collection`.
base::Error GetStatusForCollection(const KavroApiClient& client, const std::string& collection,
                                   ProgressResponse& out);

/// GET .../{collection}/versions. On a decoding failure `out` is empty.
base::Error GetVersionsForCollection(const KavroApiClient& client, const std::string& collection,
                                     ListVersionsSchemaResponse& out);

/// GET .../{collection}/count?token&type&version. An undecodable answer gives the non-fatal
/// 400 "Bad Request".
base::Error GetVersionCount(const KavroApiClient& client, const std::string& collection,
                            const std::string& version, VersionCountSchemaResponse& out);

/// POST .../{customData}/versions/increase?token, form body type=...; `out` is the collection
/// after the increase, its new version first.
base::Error IncreaseCustomDataVersion(const KavroApiClient& client, const std::string& customData,
                                      KACustomDataResponse& out);

/// Refuses a version id that names no version in an address ("", "." and ".."), as the parser
/// refuses a typed one: ids the service lists are checked with it before they are used.
base::Error CheckVersionId(std::string_view id);

/// PUT .../{collection}?token, form body type=...&version=...
base::Error ChangeActiveVersion(const KavroApiClient& client, const std::string& collection,
                                const std::string& version);

/// PUT .../{collection}/versions/{version}?token, form body type=...&versionStatus=...
/// `status` is sent as given; a `version` that CheckVersionId refuses is not sent at all.
base::Error ChangeVersionStatus(const KavroApiClient& client, const std::string& collection,
                                const std::string& version, const std::string& status);

/// Decoders of the answers, shared with tests and the sandbox's own checks.
base::Error DecodeKACustomDataResponse(std::string_view body, KACustomDataResponse& out);
base::Error DecodeListVersionsSchemaResponse(std::string_view body,
                                             ListVersionsSchemaResponse& out);
base::Error DecodeProgressSchemaResponse(std::string_view body, ProgressSchemaResponse& out);
base::Error DecodeVersionCountSchemaResponse(std::string_view body,
                                             VersionCountSchemaResponse& out);

}  // namespace kavro::common
