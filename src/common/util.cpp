/*
 * Builds shared console text: a masked API token, the run header on standard error, and a
 * local-time stamp for file names.
 */
#include "common/util.hpp"

#include <fmt/format.h>

#include <ctime>

#include "base/console.hpp"

namespace kavro::common {

std::string GetPeekableToken(std::string_view token) {
  // Keeps at most the first six characters (substr clips a shorter token) and appends four
  // asterisks, so "abc" gives "abc****".
  return std::string(token.substr(0, 6)) + "****";
}

void PrintHeader(base::Console& console, const GlobalArgs& global, std::string_view rest) {
  if (global.Silent) return;
  console.Err(fmt::format("Client version: {}\nUsing API token: {}\n{}", global.Version,
                          GetPeekableToken(global.Token), rest));
}

std::string GetTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // std::tm counts years from 1900 and months from zero; each field after the year is zero-padded
  // to two digits, giving YYYYMMDD_HHMMSS.
  return fmt::format("{}{:02}{:02}_{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace kavro::common
