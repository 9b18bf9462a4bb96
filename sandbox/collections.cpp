/*
 * Registers the collection and version routes, each wrapped by one adapter. The adapter checks the
 * token and resolves the collection from the path's first capture and the requested type before
 * the route's own lambda runs. The GET routes only format the looked-up collection into JSON with
 * fmt. The POST and PUT routes call back into Store to change it and report the result through
 * sendOutcome or a fresh versions body. Every handler holds the store and options by reference, so
 * both must outlive the server.
 */
#include "collections.hpp"

#include <fmt/format.h>
#include <httplib.h>

namespace kavro::sandbox {
namespace {

// [^/]+ keeps the captured collection from spanning a slash, so the longer paths built by
// appending to this pattern are separate routes, and their own captures start at index 2.
constexpr const char* kCollection = R"(/v2/customdata/([^/]+))";

// Doubled braces are literal braces in fmt; versions are listed in the collection's order, each
// flagged active when its id equals activeVersion, and no versions give "versions":[].
std::string versionsJson(const Collection& collection) {
  std::string versions;
  for (const Version& version : collection.versions) {
    if (!versions.empty()) versions += ',';
    versions += fmt::format(R"({{"version":{},"status":{},"active":{}}})", JsonQuote(version.id),
                            JsonQuote(version.status),
                            version.id == collection.activeVersion ? "true" : "false");
  }
  return fmt::format(R"({{"item":{{"id":{},"label":{},"type":{},"versions":[{}]}}}})",
                     JsonQuote(collection.id), JsonQuote(collection.label),
                     JsonQuote(collection.type), versions);
}

// An empty started or ended time is written as JSON null rather than "", e.g. "ended":null;
// totalItems and lag go out as bare numbers.
std::string progressJson(const Collection& collection) {
  const Progress& p = collection.progress;
  auto optionalTime = [](const std::string& time) {
    return time.empty() ? std::string("null") : JsonQuote(time);
  };
  return fmt::format(R"({{"items":[{{"collection":{},"status":{},"type":{},"uploadType":{},)"
                     R"("totalItems":{},"lag":{},"started":{},"ended":{}}}]}})",
                     JsonQuote(collection.id), JsonQuote(p.status), JsonQuote(collection.type),
                     JsonQuote(p.uploadType), p.totalItems, p.lag, optionalTime(p.started),
                     optionalTime(p.ended));
}

// GET calls carry the type in the query; the POST and PUT calls in their form body.
std::string requestedType(const httplib::Request& request) {
  // The query wins when both carry a type; with neither, the empty string is what Store::Get
  // receives.
  std::string type = QueryValue(request, "type");
  return type.empty() ? FormValue(request, "type") : type;
}

// Done gives a bare success body, while NoCollection and NoVersion map to 404 and BadValue to 400.
void sendOutcome(httplib::Response& response, Outcome outcome) {
  switch (outcome) {
    case Outcome::Done: SendJson(response, 200, R"({"error":false})"); break;
    case Outcome::NoCollection: SendError(response, 404, "collection not found"); break;
    case Outcome::NoVersion: SendError(response, 404, "version not found"); break;
    case Outcome::BadValue: SendError(response, 400, "invalid version status"); break;
  }
}

}  // namespace

void AddCollectionRoutes(httplib::Server& server, Store& store, const Options& options) {
  // Every handler looks the collection up by the first path segment and the requested type,
  // and calls `answer` with it when the token is right and the collection exists.
  auto route = [&store, &options](auto answer) {
    // The adapter is generic so each route lambda keeps its own parameter list; `answer` is copied
    // into the handler, while `store` and `options` stay references.
    return [&store, &options, answer](const httplib::Request& request,
                                      httplib::Response& response) {
      if (!Authorized(request, response, options)) return;
      // The lookup runs again on every request, so changes made through the PUT and POST routes
      // show on the next GET.
      std::optional<Collection> collection = store.Get(request.matches[1], requestedType(request));
      if (!collection) {
        SendError(response, 404, "collection not found");
        return;
      }
      // The route gets the looked-up value; changes go through Store calls, not through this
      // object.
      answer(request, response, *collection);
    };
  };

  server.Get(kCollection, route([](const httplib::Request&, httplib::Response& response,
                                   const Collection& collection) {
               SendJson(response, 200, versionsJson(collection));
             }));
  server.Get(
      std::string(kCollection) + "/versions",
      route([](const httplib::Request&, httplib::Response& response, const Collection& collection) {
        // Same body as the plain collection GET.
        SendJson(response, 200, versionsJson(collection));
      }));
  server.Get(
      std::string(kCollection) + "/progress",
      route([](const httplib::Request&, httplib::Response& response, const Collection& collection) {
        SendJson(response, 200, progressJson(collection));
      }));
  server.Get(std::string(kCollection) + "/count",
             route([](const httplib::Request& request, httplib::Response& response,
                      Collection collection) {
               // The version comes from the query alone and must name one of the collection's
               // versions, otherwise the answer is 404.
               std::string versionId = QueryValue(request, "version");
               const Version* version = collection.find(versionId);
               if (version == nullptr) {
                 SendError(response, 404, "version not found");
                 return;
               }
               SendJson(
                   response, 200,
                   fmt::format(R"({{"item":{{"id":{},"label":{},"type":{},"version":{},)"
                               R"("count":{}}}}})",
                               JsonQuote(collection.id), JsonQuote(collection.label),
                               JsonQuote(collection.type), JsonQuote(version->id), version->count));
             }));
  server.Post(std::string(kCollection) + "/versions/increase",
              route([&store](const httplib::Request&, httplib::Response& response,
                             const Collection& collection) {
                // The collection can vanish between the adapter's lookup and this call, hence the
                // second 404; the answer lists the versions as they are after the increase.
                std::optional<Collection> grown = store.Increase(collection.id, collection.type);
                if (!grown) {
                  SendError(response, 404, "collection not found");
                  return;
                }
                SendJson(response, 200, versionsJson(*grown));
              }));
  server.Put(
      kCollection, route([&store](const httplib::Request& request, httplib::Response& response,
                                  const Collection& collection) {
        // The new active version comes from the form body, not the query.
        sendOutcome(response,
                    store.SetActive(collection.id, collection.type, FormValue(request, "version")));
      }));
  server.Put(std::string(kCollection) + "/versions/([^/]+)",
             route([&store](const httplib::Request& request, httplib::Response& response,
                            const Collection& collection) {
               // matches[2] is the version segment of the path; the new status comes from the form
               // field versionStatus, and a BadValue outcome becomes 400.
               sendOutcome(response,
                           store.SetStatus(collection.id, collection.type, request.matches[2],
                                           FormValue(request, "versionStatus")));
             }));
}

}  // namespace kavro::sandbox
