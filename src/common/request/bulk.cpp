/*
 * Builds the multipart body of a bulk upload and posts it. UploadRequest writes the type and
 * version fields and the chunk file through MultipartWriter, asks BoundaryInContent whether the
 * boundary text occurs outside the delimiters, and on a clash rebuilds the whole body with a
 * random boundary. performUploadRequest sends the finished body under the retry policy and judges
 * the answer through the client's handleApiResponse. MultipartWriter appends to the caller's
 * string and counts each delimiter it writes, which is what the boundary check compares against.
 */
#include "common/request/bulk.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <random>

#include "base/csv.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/retry.hpp"
#include "base/task_group.hpp"
#include "common/request/api_error.hpp"
#include "common/request/token.hpp"

namespace kavro::common {
namespace {

// 30 random bytes in hex, as long a boundary as common clients use.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device source;
  std::string boundary;
  for (int i = 0; i < 30; ++i) {
    // Only the low byte of each random value is used, written as two hex digits, so the boundary
    // is 60 characters.
    const unsigned byte = source() & 0xFFu;
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0xFu];
  }
  return boundary;
}

// Field and file names go inside double quotes of a part header.
std::string escapeQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A backslash is escaped too, so a name ending in one cannot close the quoted value.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The first delimiter has no leading CRLF; each later one starts with the CRLF that ends the
// previous part's content. Every call adds one to the delimiter count.
void MultipartWriter::startPart() {
  body_.append(started_ ? "\r\n--" : "--").append(boundary_).append("\r\n");
  started_ = true;
  ++delimiters_;
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  startPart();
  body_.append("Content-Disposition: form-data; name=\"")
      .append(escapeQuotes(name))
      .append("\"\r\n\r\n")
      .append(value);
}

void MultipartWriter::CreateFormFile(std::string_view name, std::string_view fileName) {
  startPart();
  body_.append("Content-Disposition: form-data; name=\"")
      .append(escapeQuotes(name))
      .append("\"; filename=\"")
      .append(escapeQuotes(fileName))
      .append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
}

// The closing delimiter ends in "--" and is counted like the others; with no part written it is
// the whole body.
void MultipartWriter::Close() {
  body_.append(started_ ? "\r\n--" : "--").append(boundary_).append("--\r\n");
  ++delimiters_;
}

// Counts each non-overlapping "--<boundary>" in what this writer appended, from start_ on. A body
// of two fields, one file part and the close holds four delimiters, so a fifth match means the
// content holds the boundary text.
bool MultipartWriter::BoundaryInContent() const {
  const std::string dashed = "--" + boundary_;
  const std::string_view written = std::string_view(body_).substr(start_);
  size_t found = 0;
  for (size_t at = written.find(dashed); at != std::string_view::npos;
       at = written.find(dashed, at + dashed.size())) {
    if (++found > delimiters_) return true;
  }
  return false;
}

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// The size is read only to fail before the part header is added; a read error after that leaves
// the part cut short in the body, and the error is returned.
base::Error writeFileParam(MultipartWriter& writer, const std::string& key,
                           const std::string& path) {
  std::unique_ptr<base::FileSource> file;
  if (base::Error err = base::FileSource::Open(path, file)) return err;
  std::uint64_t size = 0;
  if (base::Error err = file->Size(size)) return err;
  writer.CreateFormFile(key, base::BaseName(path));
  char buffer[64 * 1024];
  for (;;) {
    size_t got = 0;
    if (base::Error err = file->Read(buffer, sizeof buffer, got)) return err;
    // A read of zero bytes marks the end of the file.
    if (got == 0) return {};
    writer.Append(std::string_view(buffer, got));
  }
}

base::Error performUploadRequest(const KavroApiClient& client, std::string body,
                                 const std::string& collectionId, const std::string& contentType,
                                 KAResponse& out, std::stop_token stop) {
  // Reset first so a failed address check leaves only Error and Message set.
  out = KAResponse{};
  // The collection id is escaped as one path segment so that no id can reach another path. The
  // type field of the address stays empty: the collection type travels in the body.
  const Address address =
      client.address("/v2/customdata/" + base::PathEscape(collectionId) + "/bulk", {{"type", ""}});
  if (base::Error err = base::http::CheckAddress(address.url, address.shown)) {
    out.Error = true;
    out.Message = err.text();
    return NewApiError(400, true);
  }

  base::http::Request request;
  request.method = "POST";
  request.url = address.url;
  request.shownUrl = address.shown;
  request.headers.emplace_back("Content-Type", contentType);
  request.body = std::move(body);
  base::Error judged;
  const base::RetryPolicy attempts = AttemptsOf(Call::BulkUpload, client.retry);
  // Each attempt exchanges the same request; returning Again makes Retry wait `wait` before the
  // next one, Settled ends the loop with `judged` as set.
  const base::RetryEnd end = base::Retry(attempts, stop, [&](base::Duration& wait) {
    base::http::Response response;
    base::Error transportError = client.exchange(request, response);
    // Decided before the answer is judged: an answer that asks for another attempt is only
    // logged, not reported.
    if (!TriedAgain(Call::BulkUpload, FailureOf(response, transportError))) {
      judged = client.handleApiResponse(&response, transportError, out);
      return base::Attempt::Settled;
    }
    // The next wait is RetryWait of the current wait and the wait the answer asked for, if any.
    wait = RetryWait(wait, AskedWait(response));
    base::Log(*client.console,
              fmt::format("Got retryable status code: {}, sleeping {} and retrying",
                          response.status, base::FormatDuration(wait)));
    return base::Attempt::Again;
  });
  // Settled returns what handleApiResponse judged, empty on success; running out of attempts gives
  // `out` and the returned error the same message, with the token shown in its peekable form.
  if (end == base::RetryEnd::Settled) return judged;
  if (end == base::RetryEnd::Cancelled) return base::Cancelled();
  std::string message = fmt::format("failed request to `{}` after retrying", address.shown);
  out.Error = true;
  out.Message = message;
  return base::Error::Msg(message);
}

base::Error UploadRequest(const KavroApiClient& client, const UploadArgs& args,
                          const std::string& path, KAResponse& out, std::stop_token stop) {
  // The fixed boundary keeps a body's bytes the same from run to run unless its content forces a
  // random one.
  std::string boundary = "boundary";
  for (;;) {
    std::string body;
    MultipartWriter writer(body);
    writer.SetBoundary(boundary);
    writer.WriteField("type", client.collectionType);
    if (!args.VersionId.empty()) writer.WriteField("version", args.VersionId);
    if (base::Error err = writeFileParam(writer, "file", path)) {
      return NewKAResponseWithError(err, out);
    }
    writer.Close();
    // Rows may hold any text, the boundary line included; the file is small and local, so it
    // is simply written again.
    if (writer.BoundaryInContent()) {
      boundary = randomBoundary();
      continue;
    }
    // args.Portfolio is the collection id, escaped as one path segment by performUploadRequest.
    return performUploadRequest(client, std::move(body), args.Portfolio,
                                writer.FormDataContentType(), out, stop);
  }
}

}  // namespace kavro::common
