#pragma once

#include "service.hpp"
#include "store.hpp"

namespace httplib {
class Server;
}

namespace kavro::sandbox {

/// Serves the collection and version calls under /v2/customdata from `store`: the collection
/// check, versions, progress and count (GET), a new version (POST .../versions/increase), the
/// active version (PUT /{collection}) and a version's status (PUT .../versions/{version}).
/// A wrong token gives 401, an unknown collection (of the requested type) or version 404.
void AddCollectionRoutes(httplib::Server& server, Store& store, const Options& options);

}  // namespace kavro::sandbox
