#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/url.hpp"
#include "common/args/args.hpp"
#include "common/request/client.hpp"

namespace kavro::common {

/// Writes a multipart/form-data body into a string the caller owns (after what it already
/// holds). The boundary is fixed (not random) so the bytes of a body are the same on every run.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string& body) : body_(body), start_(body.size()) {}

  /// Must be called before the first part.
  void SetBoundary(std::string boundary) { boundary_ = std::move(boundary); }
  const std::string& Boundary() const { return boundary_; }

  /// A form field part: a Content-Disposition header with the field name, then the value.
  void WriteField(std::string_view name, std::string_view value);

  /// Starts a file part named `name` with the file name `fileName` and the content type
  /// "application/octet-stream"; the file's bytes follow through Append.
  void CreateFormFile(std::string_view name, std::string_view fileName);
  void Append(std::string_view bytes) { body_.append(bytes); }

  /// Writes the closing delimiter.
  void Close();

  /// "multipart/form-data; boundary=<boundary>".
  std::string FormDataContentType() const;

  /// Whether "--<boundary>" occurs in the body other than in the delimiters the writer put
  /// there: a reader would then end a part early, so the body must be written again with
  /// another boundary.
  bool BoundaryInContent() const;

 private:
  void startPart();

  std::string& body_;
  const size_t start_;
  std::string boundary_ = "boundary";
  bool started_ = false;
  size_t delimiters_ = 0;
};

/// Adds the file at `path` to `writer` as a file part named `key`, under the file's base name,
/// its bytes unchanged. Nothing is added when the file cannot be opened or examined.
base::Error writeFileParam(MultipartWriter& writer, const std::string& key,
                           const std::string& path);

/// Posts `body` to "<base>/v2/customdata/<collectionId>/bulk?token=<token>&type=" (the type
/// goes in the body), tried again on the answers that say "try again later" (Failure::TryLater;
/// the bulk upload's row of kRetryRules) by the client's retry policy: after
/// attempt i (from 0) it logs "Got retryable status code: N, sleeping W and retrying" and waits
/// W = the policy's wait x 2^i, then fails with "failed request to `<address>` after retrying".
/// Any other answer, or a failed exchange, is judged once by handleApiResponse. The token is
/// shown in its peekable form in every message. An address that cannot be formed gives the
/// fatal 400 API error. A wait ends with Cancelled() as soon as `stop` is requested.
base::Error performUploadRequest(const KavroApiClient& client, std::string body,
                                 const std::string& collectionId, const std::string& contentType,
                                 KAResponse& out, std::stop_token stop = {});

/// Uploads one chunk file into the collection `args.Portfolio`: the parts "type" (the client's
/// collection type), "version" (only when `args.VersionId` is not empty) and "file" (the chunk
/// file), boundary "boundary" (a random one when the chunk's bytes hold "--boundary"), the token in
/// the query. When the file cannot be read nothing is sent,
/// `out` has Error true with the failure's text, and the failure is returned.
base::Error UploadRequest(const KavroApiClient& client, const UploadArgs& args,
                          const std::string& path, KAResponse& out, std::stop_token stop = {});

}  // namespace kavro::common
