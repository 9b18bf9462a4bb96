#include "common/request/token.hpp"

#include <fmt/format.h>

#include "base/console.hpp"

namespace kavro::common {

std::string GetPeekableToken(std::string_view token) {
  return std::string(token.substr(0, 6)) + "****";
}

void PrintVerboseVersionInfo(const GlobalArgs& global) {
  if (global.Silent) return;
  base::console::Err(fmt::format("Client version: {}\nUsing API token: {}\n\n", global.Version,
                                 GetPeekableToken(global.Token)));
}

}  // namespace kavro::common
