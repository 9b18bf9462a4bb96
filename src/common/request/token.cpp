#include "common/request/token.hpp"

#include <fmt/format.h>

#include "base/console.hpp"

namespace kavro::common {

std::string GetPeekableToken(std::string_view token) {
  return std::string(token.substr(0, 6)) + "****";
}

void PrintHeader(base::Console& console, const GlobalArgs& global, std::string_view rest) {
  if (global.Silent) return;
  console.Err(fmt::format("Client version: {}\nUsing API token: {}\n{}", global.Version,
                          GetPeekableToken(global.Token), rest));
}

}  // namespace kavro::common
