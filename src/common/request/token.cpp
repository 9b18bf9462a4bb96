#include "common/request/token.hpp"

#include <fmt/format.h>

#include <functional>
#include <istream>
#include <set>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/url.hpp"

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

// Bytes that continue a word: a short token next to one of them is part of a longer word.
bool isWordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == '-' || b >= 0x80;
}

constexpr size_t kShortToken = 8;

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

std::string MaskToken(std::string text, std::string_view token) {
  if (token.empty()) return text;
  // A service may echo the request (its address, its form), so the token can come back escaped
  // as it was sent, with either case of hexadecimal digits.
  std::set<std::string, std::greater<>> forms;  // longest first where one starts another
  for (std::string form : {std::string(token), base::QueryEscape(token), base::PathEscape(token)}) {
    forms.insert(form);
    for (size_t i = 0; i + 2 < form.size(); ++i) {
      if (form[i] != '%') continue;
      for (size_t j = i + 1; j <= i + 2; ++j) {
        if (form[j] >= 'A' && form[j] <= 'F') form[j] = static_cast<char>(form[j] - 'A' + 'a');
      }
    }
    forms.insert(form);
  }
  const std::string peekable = GetPeekableToken(token);
  const bool wholeWords = token.size() < kShortToken;
  // One pass that never looks at what it wrote: the peekable form of a short token holds the
  // token itself.
  std::string masked;
  size_t at = 0;
  while (at < text.size()) {
    const std::string* match = nullptr;
    for (const std::string& form : forms) {
      if (text[at] != form[0] || text.compare(at, form.size(), form) != 0) continue;
      const size_t end = at + form.size();
      if (wholeWords &&
          ((at > 0 && isWordByte(text[at - 1])) || (end < text.size() && isWordByte(text[end])))) {
        continue;
      }
      match = &form;
      break;
    }
    if (match == nullptr) {
      masked.push_back(text[at++]);
      continue;
    }
    masked += peekable;
    at += match->size();
  }
  return masked;
}

void PrintHeader(base::Console& console, const GlobalArgs& global, std::string_view rest) {
  if (global.Silent) return;
  console.Err(fmt::format("Client version: {}\nUsing API token: {}\n{}", global.Version,
                          GetPeekableToken(global.Token), rest));
}

}  // namespace kavro::common
