#include "common/request/customdata.hpp"

#include <fmt/format.h>

#include "common/util.hpp"

namespace kavro::common {
namespace {

using base::json::ObjectReader;
using base::json::Value;

constexpr const char* kNoPortfolio = "The specified portfolio does not exist";

// The address of one call, the same address as error texts may show it, and the token it
// carries (masked in the report of a failed answer).
struct Address {
  std::string url;
  std::string shown;
  std::string token;
};

// Identifiers are escaped as path segments so that "/", "?", "#" or "%" in a collection or
// version name can neither add a path level nor change the query; the token is escaped as a
// query value and shown only in its peekable form.
Address makeAddress(const KavroApiClient& client, const GlobalArgs& global,
                    std::string_view pathTail, std::string_view queryTail) {
  std::string prefix = client.conf.BaseUrl + "/v2/customdata/" + std::string(pathTail) + "?token=";
  return {prefix + base::QueryEscape(global.Token) + std::string(queryTail),
          prefix + GetPeekableToken(global.Token) + std::string(queryTail), global.Token};
}

std::string typeQuery(const std::string& collectionType) {
  return "&type=" + base::QueryEscape(collectionType);
}

// What a call reads of an answer: the body of a 200 it decodes, or nothing at all. A failed
// answer is judged by its status, so its body is never waited for.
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
    printApiError(response, nullptr, address.token);
    return NewCustomDataError(response.status);
  }
  return {};
}

base::Error get(const KavroApiClient& client, const Address& address, Reads reads,
                base::http::Response& response) {
  base::http::Request request;
  return exchange(client, request, address, reads, response);
}

base::Error sendForm(const KavroApiClient& client, const char* method, const Address& address,
                     const base::Values& form, Reads reads, base::http::Response& response) {
  // A change request that cannot even be formed is a broken setup, not a service failure.
  if (std::string_view(method) == "PUT") {
    if (base::Error err = base::http::CheckAddress(address.url, address.shown)) {
      return base::Error::Abort(err.text());
    }
  }
  base::http::Request request;
  request.method = method;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = base::EncodeForm(form);
  return exchange(client, request, address, reads, response);
}

void decodeVersion(const Value& v, KACustomDataVersion& out, base::Error& err) {
  ObjectReader reader(v, "KACustomDataVersion");
  reader.Bool("Active", out.Active);
  reader.Text("Version", out.Version);
  reader.Text("Status", out.Status);
  err = reader.error();
}

void decodeInfo(const Value& v, KACustomDataInfo& out, base::Error& err) {
  ObjectReader reader(v, "KACustomDataInfo");
  reader.Text("Id", out.Id);
  reader.Text("Label", out.Label);
  reader.Text("Type", out.Type);
  reader.List("Versions", [&](const Value& element, base::Error& elementErr) {
    decodeVersion(element, out.Versions.emplace_back(), elementErr);
  });
  err = reader.error();
}

void decodeListVersion(const Value& v, ListVersionsResponseVersion& out, base::Error& err) {
  ObjectReader reader(v, "ListVersionsResponseVersion");
  reader.Bool("active", out.Active);
  reader.Text("version", out.Version);
  reader.Text("status", out.Status);
  err = reader.error();
}

void decodeListItem(const Value& v, ListVersionsResponseItem& out, base::Error& err) {
  ObjectReader reader(v, "ListVersionsResponseItem");
  reader.Text("id", out.Id);
  reader.Text("label", out.Label);
  reader.Text("type", out.Type);
  reader.List("versions", [&](const Value& element, base::Error& elementErr) {
    decodeListVersion(element, out.Versions.emplace_back(), elementErr);
  });
  err = reader.error();
}

void decodeProgressItem(const Value& v, ProgressResponseItem& out, base::Error& err) {
  ObjectReader reader(v, "ProgressResponseItem");
  reader.Text("collection", out.Collection);
  reader.Text("status", out.Status);
  reader.Text("type", out.Type);
  reader.Text("uploadType", out.UploadType);
  reader.Int("totalItems", out.TotalItems);
  reader.Int("lag", out.Lag);
  reader.Time("started", out.Started);
  reader.Time("ended", out.Ended);
  err = reader.error();
}

void decodeCountItem(const Value& v, VersionCountResponseItem& out, base::Error& err) {
  ObjectReader reader(v, "VersionCountResponseItem");
  reader.Text("id", out.Id);
  reader.Text("label", out.Label);
  reader.Text("type", out.Type);
  reader.Text("version", out.Version);
  reader.Int("count", out.Count);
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
    reader.Record("Item", [&](const Value& v, base::Error& err) { decodeInfo(v, out.Item, err); });
  });
}

base::Error DecodeListVersionsSchemaResponse(std::string_view body,
                                             ListVersionsSchemaResponse& out) {
  return decodeBody(body, "ListVersionsSchemaResponse", [&](ObjectReader& reader) {
    reader.Record("item",
                  [&](const Value& v, base::Error& err) { decodeListItem(v, out.Item, err); });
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

base::Error CheckCustomDataExists(const KavroApiClient& client, const GlobalArgs& global,
                                  const std::string& customData,
                                  const std::string& collectionType) {
  base::http::Response response;
  return get(client,
             makeAddress(client, global, base::PathEscape(customData), typeQuery(collectionType)),
             Reads::Status, response);
}

base::Error GetCustomDataVersion(const KavroApiClient& client, const GlobalArgs& global,
                                 const std::string& customData, const std::string& collectionType,
                                 KACustomDataResponse& out) {
  out = {};
  base::http::Response response;
  Address address = makeAddress(client, global, base::PathEscape(customData) + "/versions",
                                typeQuery(collectionType));
  if (base::Error err = get(client, address, Reads::Body, response)) return err;
  return DecodeKACustomDataResponse(response.body, out);
}

base::Error GetStatusForCollection(const KavroApiClient& client, const GlobalArgs& global,
                                   const std::string& collection, const std::string& collectionType,
                                   ProgressResponse& out) {
  out = {};
  base::http::Response response;
  Address address = makeAddress(client, global, base::PathEscape(collection) + "/progress",
                                typeQuery(collectionType));
  if (base::Error err = get(client, address, Reads::Body, response)) return err;
  ProgressSchemaResponse decoded;
  base::Error err = DecodeProgressSchemaResponse(response.body, decoded);
  // Keyed by the name the caller asked for, whatever the answer calls the collection.
  out.Items[collection] = std::move(decoded.Items);
  return err;
}

base::Error GetVersionsForCollection(const KavroApiClient& client, const GlobalArgs& global,
                                     const std::string& collection,
                                     const std::string& collectionType,
                                     ListVersionsSchemaResponse& out) {
  out = {};
  base::http::Response response;
  Address address = makeAddress(client, global, base::PathEscape(collection) + "/versions",
                                typeQuery(collectionType));
  if (base::Error err = get(client, address, Reads::Body, response)) return err;
  if (base::Error err = DecodeListVersionsSchemaResponse(response.body, out)) {
    out = {};
    return err;
  }
  return {};
}

base::Error GetVersionCount(const KavroApiClient& client, const GlobalArgs& global,
                            const std::string& collection, const std::string& version,
                            const std::string& collectionType, VersionCountSchemaResponse& out) {
  out = {};
  base::http::Response response;
  Address address =
      makeAddress(client, global, base::PathEscape(collection) + "/count",
                  typeQuery(collectionType) + "&version=" + base::QueryEscape(version));
  if (base::Error err = get(client, address, Reads::Body, response)) return err;
  if (DecodeVersionCountSchemaResponse(response.body, out)) return NewApiError(400, false);
  return {};
}

base::Error IncreaseCustomDataVersion(const KavroApiClient& client, const GlobalArgs& global,
                                      const std::string& customData,
                                      const std::string& collectionType,
                                      KACustomDataResponse& out) {
  out = {};
  base::http::Response response;
  Address address =
      makeAddress(client, global, base::PathEscape(customData) + "/versions/increase", "");
  if (base::Error err =
          sendForm(client, "POST", address, {{"type", {collectionType}}}, Reads::Body, response)) {
    return err;
  }
  return DecodeKACustomDataResponse(response.body, out);
}

base::Error ChangeActiveVersion(const KavroApiClient& client, const GlobalArgs& global,
                                const std::string& collection, const std::string& version,
                                const std::string& collectionType) {
  base::http::Response response;
  Address address = makeAddress(client, global, base::PathEscape(collection), "");
  return sendForm(client, "PUT", address, {{"type", {collectionType}}, {"version", {version}}},
                  Reads::Status, response);
}

base::Error ChangeVersionStatus(const KavroApiClient& client, const GlobalArgs& global,
                                const std::string& collection, const std::string& version,
                                const std::string& status, const std::string& collectionType) {
  base::http::Response response;
  Address address = makeAddress(
      client, global, base::PathEscape(collection) + "/versions/" + base::PathEscape(version), "");
  return sendForm(client, "PUT", address, {{"type", {collectionType}}, {"versionStatus", {status}}},
                  Reads::Status, response);
}

}  // namespace kavro::common
