#pragma once

#include <string>

#include "base/error.hpp"

namespace kavro::common {

/// The text of an unauthorised answer (401), in place of its reason phrase.
inline constexpr const char* kUnauthorizedMessage =
    "The token you're using is not authorized to use this command";

/// The standard reason phrase of an HTTP status code ("Not Found"), empty for a code without
/// one.
std::string StatusText(int statusCode);

/// The API error of a failed service call: an Error whose `api()` holds `fatal` and
/// `statusCode`, and whose text is the reason phrase of the status (the unauthorised message
/// for 401). Callers tell an API error by `api()`, never by its text.
base::Error NewApiError(int statusCode, bool fatal);

/// The fatal API error of a failed collection call: the reason phrase of the status, the
/// unauthorised message for 401, "The specified portfolio does not exist" for 404.
base::Error NewCustomDataError(int statusCode);

}  // namespace kavro::common
