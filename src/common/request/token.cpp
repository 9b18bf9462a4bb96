#include "common/request/token.hpp"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "base/console.hpp"
#include "base/url.hpp"

namespace kavro::common {

std::string GetPeekableToken(std::string_view token) {
  return std::string(token.substr(0, 6)) + "****";
}

namespace {

// Bytes that continue a word: a short token next to one of them is part of a longer word.
bool isWordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == '-' || b >= 0x80;
}

constexpr size_t kShortToken = 8;

}  // namespace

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
