#pragma once

#include <string>
#include <string_view>

#include "service.hpp"
#include "store.hpp"

namespace httplib {
class Server;
}

namespace kavro::sandbox {

/// Serves POST /v2/customdata/{collection}/bulk: a multipart body with the fields "type" and,
/// optionally, "version", and the file part "file", a comma-separated chunk whose header starts
/// with "key". Rows whose key is a valid identifier of the collection type are stored in the
/// version (the newest one when none is given); the others are answered in "errors" (key to
/// message). 401 for a wrong token, 404 for an unknown collection or version, 400 for a body
/// that is not a readable chunk.
void AddBulkRoute(httplib::Server& server, Store& store, const Options& options);

/// Why `key` is not an identifier of `type` ("company": 1 to 32 letters, digits, "-" or "_";
/// "person": a tax code of 16 letters and digits); empty when it is one.
std::string KeyProblem(std::string_view key, const std::string& type);

}  // namespace kavro::sandbox
