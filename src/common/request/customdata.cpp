#include "common/request/customdata.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "common/request/token.hpp"

namespace kavro::common {
namespace {

using base::json::ObjectReader;
using base::json::Value;

constexpr const char* kNoPortfolio = "The specified portfolio does not exist";

// Identifiers are escaped as path segments so that "/", "?", "#" or "%" in a collection or
// version name can neither add a path level nor change the query.
std::string collectionPath(std::string_view collection, std::string_view tail = {}) {
  return "/v2/customdata/" + base::PathEscape(collection) + std::string(tail);
}

// What a call reads of an answer: the body of a 200 it decodes, or nothing at all. A failed
// answer is judged by its status, so its body is only drained within bounds (which keeps the
// connection for the next call), never waited for.
enum class Reads { Status, Body };

// Sends one request and judges it by its status: 200 or an error. The body of a failed
// answer is not shown.
base::Error exchange(const KavroApiClient& client, base::http::Request& request,
                     const Address& address, Reads reads, base::http::Response& response) {
  request.url = address.url;
  request.shownUrl = address.shown;
  request.wantBody = reads == Reads::Body ? &base::http::BodyOf200 : &base::http::NoBody;
  if (base::Error err = client.http->Do(request, response)) return err;
  if (response.status != 200) {
    printApiError(*client.console, response, nullptr, client.token);
    return NewCustomDataError(response.status);
  }
  return {};
}

// A query of the collection `collection`: GET of its address + `tail`, the collection type and
// `query` after the token; the body of the 200 answer in `body`.
base::Error get(const KavroApiClient& client, std::string_view collection, std::string_view tail,
                std::vector<QueryField> query, Reads reads, std::string& body) {
  query.insert(query.begin(), QueryField{"type", client.collectionType});
  base::http::Request request;
  base::http::Response response;
  base::Error err =
      exchange(client, request, client.address(collectionPath(collection, tail), std::move(query)),
               reads, response);
  body = std::move(response.body);
  return err;
}

// A change of the collection `collection`: `method` of `form` and the collection type, form
// encoded, to its address + `tail`; the body of the 200 answer in `body`.
base::Error sendForm(const KavroApiClient& client, const char* method, std::string_view collection,
                     std::string_view tail, base::Values form, Reads reads, std::string& body) {
  const Address address = client.address(collectionPath(collection, tail));
  // A change request that cannot even be formed is a broken setup, not a service failure.
  if (std::string_view(method) == "PUT") {
    if (base::Error err = base::http::CheckAddress(address.url, address.shown)) {
      return base::Error::Abort(err.text());
    }
  }
  form["type"] = {client.collectionType};
  base::http::Request request;
  request.method = method;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = base::EncodeForm(form);
  base::http::Response response;
  base::Error err = exchange(client, request, address, reads, response);
  body = std::move(response.body);
  return err;
}

// The upload and the version listing read one shape under names of their own, and decoding
// errors show those names.
struct ListingNames {
  const char* record;
  const char* id;
  const char* label;
  const char* type;
  const char* versions;
  const char* versionRecord;
  const char* active;
  const char* version;
  const char* status;
};

constexpr ListingNames kUploadListing{
    "KACustomDataInfo",    "Id",     "Label",   "Type",  "Versions",
    "KACustomDataVersion", "Active", "Version", "Status"};
constexpr ListingNames kVersionListing{
    "ListVersionsResponseItem",    "id",     "label",   "type",  "versions",
    "ListVersionsResponseVersion", "active", "version", "status"};

void decodeListing(const Value& v, const ListingNames& names, KACustomDataInfo& out,
                   base::Error& err) {
  ObjectReader reader(v, names.record);
  reader.Text(names.id, out.Id);
  reader.Text(names.label, out.Label);
  reader.Text(names.type, out.Type);
  reader.List(names.versions, [&](const Value& element, base::Error& elementErr) {
    ObjectReader version(element, names.versionRecord);
    KACustomDataVersion& into = out.Versions.emplace_back();
    version.Bool(names.active, into.Active);
    version.Text(names.version, into.Version);
    version.Text(names.status, into.Status);
    elementErr = version.error();
  });
  err = reader.error();
}

void decodeProgressItem(const Value& v, ProgressResponseItem& out, base::Error& err) {
  using Item = ProgressResponseItem;
  ObjectReader reader(v, "ProgressResponseItem");
  ReadMembers(reader, out, "collection", &Item::Collection, "status", &Item::Status, "type",
              &Item::Type, "uploadType", &Item::UploadType, "totalItems", &Item::TotalItems, "lag",
              &Item::Lag, "started", &Item::Started, "ended", &Item::Ended);
  err = reader.error();
}

void decodeCountItem(const Value& v, VersionCountResponseItem& out, base::Error& err) {
  using Item = VersionCountResponseItem;
  ObjectReader reader(v, "VersionCountResponseItem");
  ReadMembers(reader, out, "id", &Item::Id, "label", &Item::Label, "type", &Item::Type, "version",
              &Item::Version, "count", &Item::Count);
  err = reader.error();
}

// Parses `body` and decodes its root object with `decodeRoot(reader)`.
template <typename DecodeRoot>
base::Error decodeBody(std::string_view body, const char* record, DecodeRoot decodeRoot) {
  Value root;
  if (base::Error err = base::json::Parse(body, root)) return err;
  ObjectReader reader(root, record);
  decodeRoot(reader);
  return reader.error();
}

std::string formatTime(const base::json::DateTime& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{:02}:{:02}:{:02} {} {} {:04}", t.hour, t.minute, t.second, t.day,
                     kMonths[t.month - 1], t.year);
}

}  // namespace

std::string ProgressResponseItem::getInfo() const {
  std::string info = fmt::format("\tStatus:     {:>32}\n", Status);
  if (TotalItems > 0) info += fmt::format("\tTotal:      {:>32}\n", TotalItems);
  if (Lag > 0) info += fmt::format("\tLag:        {:>32}\n", Lag);
  if (Started) info += fmt::format("\tStarted at: {:>32}\n", formatTime(*Started));
  if (Ended) info += fmt::format("\tEnded at:   {:>32}\n", formatTime(*Ended));
  return info;
}

base::Error NewCustomDataError(int statusCode) {
  if (statusCode == 404) return base::Error::Api(kNoPortfolio, true, 404);
  return NewApiError(statusCode, true);
}

base::Error DecodeKACustomDataResponse(std::string_view body, KACustomDataResponse& out) {
  return decodeBody(body, "KACustomDataResponse", [&](ObjectReader& reader) {
    reader.Record("Item", [&](const Value& v, base::Error& err) {
      decodeListing(v, kUploadListing, out.Item, err);
    });
  });
}

base::Error DecodeListVersionsSchemaResponse(std::string_view body,
                                             ListVersionsSchemaResponse& out) {
  return decodeBody(body, "ListVersionsSchemaResponse", [&](ObjectReader& reader) {
    reader.Record("item", [&](const Value& v, base::Error& err) {
      decodeListing(v, kVersionListing, out.Item, err);
    });
  });
}

base::Error DecodeProgressSchemaResponse(std::string_view body, ProgressSchemaResponse& out) {
  return decodeBody(body, "ProgressSchemaResponse", [&](ObjectReader& reader) {
    reader.List("items", [&](const Value& element, base::Error& err) {
      decodeProgressItem(element, out.Items.emplace_back(), err);
    });
  });
}

base::Error DecodeVersionCountSchemaResponse(std::string_view body,
                                             VersionCountSchemaResponse& out) {
  return decodeBody(body, "VersionCountSchemaResponse", [&](ObjectReader& reader) {
    reader.Record("item",
                  [&](const Value& v, base::Error& err) { decodeCountItem(v, out.Item, err); });
  });
}

base::Error CheckCustomDataExists(const KavroApiClient& client, const std::string& customData) {
  std::string body;
  return get(client, customData, {}, {}, Reads::Status, body);
}

base::Error CheckCustomDataExists(const KavroApiClient& client, const std::string& customData,
                                  KACustomDataResponse& out) {
  out = {};
  std::string body;
  if (base::Error err = get(client, customData, {}, {}, Reads::Body, body)) return err;
  // The answer only has to say that the collection is there; a body that does not describe it
  // is no failure of the check.
  if (DecodeKACustomDataResponse(body, out)) out = {};
  return {};
}

base::Error GetCustomDataVersion(const KavroApiClient& client, const std::string& customData,
                                 KACustomDataResponse& out) {
  out = {};
  std::string body;
  if (base::Error err = get(client, customData, "/versions", {}, Reads::Body, body)) return err;
  return DecodeKACustomDataResponse(body, out);
}

base::Error GetStatusForCollection(const KavroApiClient& client, const std::string& collection,
                                   ProgressResponse& out) {
  out = {};
  std::string body;
  if (base::Error err = get(client, collection, "/progress", {}, Reads::Body, body)) return err;
  ProgressSchemaResponse decoded;
  base::Error err = DecodeProgressSchemaResponse(body, decoded);
  // Keyed by the name the caller asked for, whatever the answer calls the collection.
  out.Items[collection] = std::move(decoded.Items);
  return err;
}

base::Error GetVersionsForCollection(const KavroApiClient& client, const std::string& collection,
                                     ListVersionsSchemaResponse& out) {
  out = {};
  std::string body;
  if (base::Error err = get(client, collection, "/versions", {}, Reads::Body, body)) return err;
  if (base::Error err = DecodeListVersionsSchemaResponse(body, out)) {
    out = {};
    return err;
  }
  return {};
}

base::Error GetVersionCount(const KavroApiClient& client, const std::string& collection,
                            const std::string& version, VersionCountSchemaResponse& out) {
  out = {};
  std::string body;
  if (base::Error err =
          get(client, collection, "/count", {{"version", version}}, Reads::Body, body)) {
    return err;
  }
  if (DecodeVersionCountSchemaResponse(body, out)) return NewApiError(400, false);
  return {};
}

base::Error IncreaseCustomDataVersion(const KavroApiClient& client, const std::string& customData,
                                      KACustomDataResponse& out) {
  out = {};
  std::string body;
  if (base::Error err =
          sendForm(client, "POST", customData, "/versions/increase", {}, Reads::Body, body)) {
    return err;
  }
  return DecodeKACustomDataResponse(body, out);
}

base::Error ChangeActiveVersion(const KavroApiClient& client, const std::string& collection,
                                const std::string& version) {
  std::string body;
  return sendForm(client, "PUT", collection, {}, {{"version", {version}}}, Reads::Status, body);
}

base::Error CheckVersionId(std::string_view id) {
  if (!id.empty() && id != "." && id != "..") return {};
  return base::Error::Msg(
      fmt::format(R"(invalid version id {}: an id cannot be empty, "." or "..")", base::Quote(id)));
}

base::Error ChangeVersionStatus(const KavroApiClient& client, const std::string& collection,
                                const std::string& version, const std::string& status) {
  // A dot segment, escaped or not, would change the path the address names.
  if (base::Error err = CheckVersionId(version)) return err;
  std::string body;
  return sendForm(client, "PUT", collection, "/versions/" + base::PathEscape(version),
                  {{"versionStatus", {status}}}, Reads::Status, body);
}

}  // namespace kavro::common
