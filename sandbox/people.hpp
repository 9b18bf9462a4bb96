#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service.hpp"

namespace httplib {
class Server;
}

namespace kavro::sandbox {

/// Whether `code` looks like a personal tax code: 16 characters, "AAAAAA00A00A000A" (capital
/// letters and digits in that pattern).
bool WellFormedTaxCode(std::string_view code);

/// How many records the directory holds for a well-formed code: 0 for about one code in seven,
/// 2 for about one in 50, 1 for the rest; always the same for the same code.
int RecordCount(std::string_view code);

/// Appends record `index` (0 or 1) of `code` as JSON, with the sections of the requested
/// packages only ("*" asks for all of them).
void AppendPersonRecord(std::string& out, std::string_view code, int index,
                        const std::vector<std::string>& packages);

/// Serves the people lookup, POST /v2/people with the form fields token, packages, limit,
/// offset and taxIds: the records of the listed codes, in the order listed, paged by offset
/// and limit, with meta.count the number of records over all pages. A wrong form token gives
/// 401, a malformed limit or offset 400.
void AddPeopleRoutes(httplib::Server& server, const Options& options);

}  // namespace kavro::sandbox
