/*
 * Percent-encodes text for URLs: QueryEscape for query and form values, PathEscape for one path
 * segment, and EncodeForm joins name=value pairs with '&'. Both escapers keep unreserved ASCII and
 * write every other byte as %XX in uppercase hex; they differ in how they treat the space and the
 * sub-delimiters.
 */
#include "base/url.hpp"

#include <array>

namespace kavro::base {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  // High nibble then low nibble, so '/' (0x2F) becomes "%2F".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  // A 256-entry table built once at compile time, so each byte is classified by a single lookup.
  static constexpr auto kKeep = [] {
    std::array<bool, 256> keep{};
    for (int c = 0; c < 256; ++c)
      keep[static_cast<size_t>(c)] = isUnreserved(static_cast<unsigned char>(c));
    return keep;
  }();
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Form values are mostly letters and digits: copied in runs rather than byte by byte.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kKeep[c]) continue;
    // Flushes the pending run of kept bytes before writing this byte's escape; the tail after the
    // last escape is appended once the loop ends.
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c == ' ') {
      // Form encoding writes a space as '+', whereas PathEscape gives %20.
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  out.append(text.data() + run, text.size() - run);
  return out;
}

std::string PathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Sub-delimiters that are harmless inside one segment stay readable.
    bool keep = isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' ||
                c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const Values& fields) {
  std::string out;
  // Each value gets its own pair with the escaped name repeated, e.g. q with "a b" and "c" gives
  // "q=a+b&q=c"; a name without values adds nothing.
  for (const auto& [name, values] : fields) {
    std::string key = QueryEscape(name);
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace kavro::base
