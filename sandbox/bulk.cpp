/*
 * Handles the bulk upload route. The handler checks the token, the multipart shape and that the
 * collection exists for the form's type. readChunk then walks the CSV chunk and uses KeyProblem to
 * send each row either to the stored rows or to the per-key errors. Store::Ingest files the stored
 * rows under the requested version. Invalid keys never reach the store and come back only in the
 * answer's "errors" object; a chunk that fails to parse rejects the whole request before anything
 * is stored.
 */
#include "bulk.hpp"

#include <httplib.h>

#include <utility>
#include <vector>

#include "base/csv.hpp"

namespace kavro::sandbox {
namespace {

// ASCII ranges only, so accented or other non-ASCII bytes fail both key checks.
bool alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A missing part reads as empty, so an absent "type" or "version" reaches the store as the empty
// string.
std::string part(const httplib::Request& request, const std::string& name) {
  return request.has_file(name) ? request.get_file_value(name).content : std::string();
}

// Reads the chunk: one stored row (key, rest of the record re-joined) per valid key, one error
// per invalid one.
base::Error readChunk(const std::string& text, const std::string& type,
                      std::vector<std::pair<std::string, std::string>>& rows,
                      std::map<std::string, std::string>& errors) {
  base::StringSource source(text);
  base::CsvReader reader(source);
  std::vector<std::string_view> fields;
  base::Error err;
  // A false first Read with no error set means the chunk holds no line at all, which gets its own
  // message.
  if (!reader.Read(fields, err)) {
    return err ? err : base::Error::Msg("the chunk has no header");
  }
  // Only the first header column is checked; each data row is re-joined from its second field on,
  // whatever the other header columns say.
  if (fields.empty() || fields.front() != "key") {
    return base::Error::Msg("the chunk's header does not start with \"key\"");
  }
  // Read returns false both at the end of the text and on a parse error; in the second case the
  // error set there is what this function returns.
  while (reader.Read(fields, err)) {
    std::string key(fields.front());
    std::string problem = KeyProblem(key, type);
    if (!problem.empty()) {
      // Errors are keyed by key, so a repeated invalid key keeps one entry, while repeated valid
      // keys each add their own row.
      errors[key] = problem;
      continue;
    }
    std::string rest;
    // Example: fields key,a,b give rest "a,b", each field passed through base::AppendCsvField; a
    // row with only a key stores an empty rest.
    for (size_t i = 1; i < fields.size(); ++i) {
      if (i > 1) rest += ',';
      base::AppendCsvField(rest, fields[i]);
    }
    rows.emplace_back(std::move(key), std::move(rest));
  }
  return err;
}

// std::map iterates in key order, so the object lists keys sorted; an empty map gives {}. The size
// check compares against the opening brace alone.
std::string errorsJson(const std::map<std::string, std::string>& errors) {
  std::string out = "{";
  for (const auto& [key, message] : errors) {
    if (out.size() > 1) out += ',';
    out += JsonQuote(key) + ":" + JsonQuote(message);
  }
  return out + "}";
}

}  // namespace

std::string KeyProblem(std::string_view key, const std::string& type) {
  // Any type other than "person" gets the company rules, including an empty or unknown type; for
  // example "ab-12_C" passes as a company but fails as a person on length.
  if (type == "person") {
    if (key.size() != 16) return "a tax code has 16 characters";
    for (char c : key) {
      if (!alphanumeric(c)) return "a tax code holds only letters and digits";
    }
    return {};
  }
  if (key.empty() || key.size() > 32) return "a company identifier has 1 to 32 characters";
  for (char c : key) {
    if (!alphanumeric(c) && c != '-' && c != '_') {
      return "a company identifier holds only letters, digits, \"-\" and \"_\"";
    }
  }
  return {};
}

void AddBulkRoute(httplib::Server& server, Store& store, const Options& options) {
  server.Post(R"(/v2/customdata/([^/]+)/bulk)",
              [&store, &options](const httplib::Request& request, httplib::Response& response) {
                if (!Authorized(request, response, options)) return;
                // Checked before the store lookup, so a malformed body gets 400 even for an
                // unknown collection.
                if (!request.is_multipart_form_data() || !request.has_file("file")) {
                  SendError(response, 400, "a multipart body with a \"file\" part is required");
                  return;
                }
                const std::string type = part(request, "type");
                if (!store.Get(request.matches[1], type)) {
                  SendError(response, 404, "collection not found");
                  return;
                }
                std::vector<std::pair<std::string, std::string>> rows;
                std::map<std::string, std::string> errors;
                // The whole chunk is parsed before Ingest, so a parse error stores nothing.
                if (base::Error err = readChunk(part(request, "file"), type, rows, errors)) {
                  SendError(response, 400, "unreadable chunk: " + err.text());
                  return;
                }
                std::string used;
                // Ingest can still miss the collection looked up above; any outcome other than
                // Done and NoCollection is reported as an unknown version.
                switch (store.Ingest(request.matches[1], type, part(request, "version"),
                                     std::move(rows), used)) {
                  case Outcome::Done:
                    // Status 200 even when every row was rejected; rejected keys appear only in
                    // "errors".
                    SendJson(response, 200,
                             R"({"error":false,"message":"","errors":)" + errorsJson(errors) + "}");
                    break;
                  case Outcome::NoCollection:
                    SendError(response, 404, "collection not found");
                    break;
                  default: SendError(response, 404, "version not found"); break;
                }
              });
}

}  // namespace kavro::sandbox
