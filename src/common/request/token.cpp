#include "common/request/token.hpp"

#include <fmt/format.h>

#include <istream>

#include "base/console.hpp"
#include "base/files.hpp"

namespace kavro::common {

std::string GetPeekableToken(std::string_view token) {
  return std::string(token.substr(0, 6)) + "****";
}

namespace {

std::string_view firstLineTrimmed(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view kBlanks = " \t\r\f\v";
  const size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) + 1 - start);
}

}  // namespace

base::Error ReadTokenFile(const std::string& path, std::istream& in, std::string& token) {
  std::string text;
  if (path == "-") {
    // Byte by byte up to the line end: what follows on standard input belongs to later
    // questions.
    for (char c = 0; text.size() <= kMaxTokenFileBytes && in.get(c) && c != '\n';) text += c;
    if (text.size() > kMaxTokenFileBytes) {
      return base::Error::Msg(fmt::format(
          "the token line on standard input is longer than {} bytes", kMaxTokenFileBytes));
    }
  } else if (base::Error err = base::ReadSmallFile(path, kMaxTokenFileBytes, text)) {
    return base::Error::Msg(fmt::format("cannot read the token file: {}", err.text()));
  }
  const std::string_view found = firstLineTrimmed(text);
  if (found.empty()) {
    return base::Error::Msg(path == "-" ? std::string("no token on standard input")
                                        : fmt::format("no token in the token file {}", path));
  }
  token.assign(found);
  return {};
}

void PrintHeader(base::Console& console, const GlobalArgs& global, std::string_view rest) {
  if (global.Silent) return;
  console.Err(fmt::format("Client version: {}\nUsing API token: {}\n{}", global.Version,
                          GetPeekableToken(global.Token), rest));
}

}  // namespace kavro::common
