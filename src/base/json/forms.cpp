#include "base/json/forms.hpp"

#include <charconv>

#include "base/text.hpp"

namespace kavro::base::json::forms {
namespace {

// Four hex digits at `p` (within bounds checked by the caller), or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigitValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string& out, std::uint32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace

// The text between `begin` and `end` (its quotes left out) with its escapes undone. Fails on
// an unknown escape and on a surrogate that is not half of a pair.
bool unescape(const char* begin, const char* end, std::string& out) {
  out.clear();
  while (begin < end) {
    const auto* slash = static_cast<const char*>(std::memchr(begin, '\\', end - begin));
    if (slash == nullptr) {
      out.append(begin, end);
      return true;
    }
    out.append(begin, slash);
    begin = slash + 1;
    if (begin == end) return false;
    const char c = *begin++;
    switch (c) {
      case '"':
      case '\\':
      case '/': out.push_back(c); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: return false;
    }
    if (end - begin < 4) return false;
    int rune = hex4(begin);
    begin += 4;
    if (rune < 0 || (rune >= 0xDC00 && rune <= 0xDFFF)) return false;
    if (rune >= 0xD800 && rune <= 0xDBFF) {
      if (end - begin < 6 || begin[0] != '\\' || begin[1] != 'u') return false;
      const int low = hex4(begin + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      begin += 6;
      rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, static_cast<std::uint32_t>(rune));
  }
  return true;
}

// Whether the bytes between a text's quotes, known to be well-formed, are exactly what
// AppendString writes for the text they stand for: every escape one it would write itself
// (lower-case hex digits included), and no byte it would escape left bare.
bool inFinalForm(std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p < end) {
    const char c = *p;
    if (c == '<' || c == '>' || c == '&') return false;
    if (c == '\xE2' && end - p >= 3 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
      return false;
    }
    if (c != '\\') {
      ++p;
      continue;
    }
    if (end - p < 2) return false;
    const char kind = p[1];
    if (kind == '"' || kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
      p += 2;
      continue;
    }
    if (kind != 'u' || end - p < 6) return false;
    for (int i = 2; i < 6; ++i) {
      if (p[i] >= 'A' && p[i] <= 'F') return false;
    }
    const int rune = hex4(p + 2);
    const bool written =
        (rune >= 0 && rune < 0x20 && rune != '\n' && rune != '\r' && rune != '\t') || rune == '<' ||
        rune == '>' || rune == '&' || rune == 0x2028 || rune == 0x2029;
    if (!written) return false;
    p += 6;
  }
  return true;
}

// Whether raw text bytes are what a document may hold unescaped: no control characters, and
// well-formed UTF-8.
bool wellFormedText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    if (DecodeRune(text.substr(i), length) < 0) return false;
    i += length;
  }
  return true;
}

// Whether a well-formed number with a fraction is already in the form AppendNumber gives its
// double: no exponent, no trailing zero, at least 1e-6 in size and at most 15 significant
// digits. Decimals of up to 15 digits map to distinct doubles, so no shorter one reads back
// as the same double, and in that range the writer uses plain notation.
bool isShortestDecimal(std::string_view token) {
  if (token.back() == '0') return false;
  for (const char c : token) {
    if (c == 'e' || c == 'E') return false;
  }
  if (token.front() == '-') token.remove_prefix(1);
  const size_t dot = token.find('.');
  const std::string_view whole = token.substr(0, dot);
  const std::string_view fraction = token.substr(dot + 1);
  if (whole != "0") return whole.size() + fraction.size() <= 15;
  const size_t zeros = fraction.find_first_not_of('0');
  return zeros <= 5 && fraction.size() - zeros <= 15;
}

// Writes a number with a fraction or an exponent as AppendNumber writes its double, straight
// from its digits, or returns false to leave it to the double. That works for at most 15
// significant digits in the normal range of doubles: such decimals map to distinct doubles, so
// their own digits are the shortest that read back as the same double. Plain notation is
// taken only below 1e15, where the double's own decimal expansion is no longer than these
// digits; from 1e15 to 1e21 the writer spells out the double's exact integer value instead.
bool writeFromDigits(char*& out, std::string_view token) {
  const char* p = token.data();
  const char* const end = p + token.size();
  const bool negative = *p == '-';
  if (negative) ++p;
  // The significant digits, without leading and trailing zeros.
  char digits[32];
  int count = 0;
  int trailing = 0;  // zeros seen after the last nonzero digit, not yet kept
  int point = 0;     // decimal exponent of the first significant digit
  const char* q = p;
  while (q < end && isDigit(*q)) ++q;
  // Decimal exponent of the digit at hand, before the exponent part counts.
  int position = static_cast<int>(q - p) - 1;
  auto take = [&](char c) {
    if (c == '0') {
      if (count > 0) ++trailing;
    } else {
      if (count == 0) point = position;
      if (count + trailing >= 15) return false;
      for (; trailing > 0; --trailing) digits[count++] = '0';
      digits[count++] = c;
    }
    --position;
    return true;
  };
  for (; p < q; ++p) {
    if (!take(*p)) return false;
  }
  if (p < end && *p == '.') {
    for (++p; p < end && isDigit(*p); ++p) {
      if (!take(*p)) return false;
    }
  }
  // Zero keeps its sign through the double; rare enough to leave there.
  if (count == 0) return false;
  if (p < end) {
    // The exponent part: "e" or "E", an optional sign, digits (checked by scanNumber).
    ++p;
    bool minus = false;
    if (*p == '+' || *p == '-') minus = *p++ == '-';
    while (p < end - 1 && *p == '0') ++p;
    if (end - p > 4) return false;
    int exponent = 0;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    point += minus ? -exponent : exponent;
  }
  // Clear of subnormals and of the largest doubles.
  if (point < -290 || point > 290) return false;
  if (point >= 15 && point < 21) return false;
  if (negative) *out++ = '-';
  if (point < -6 || point >= 21) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      put(out, digits + 1, static_cast<size_t>(count - 1));
    }
    *out++ = 'e';
    *out++ = point < 0 ? '-' : '+';
    const auto [stop, ec] = std::to_chars(out, out + 3, point < 0 ? -point : point);
    out = stop;
    return true;
  }
  if (point < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > point; --i) *out++ = '0';
    put(out, digits, static_cast<size_t>(count));
    return true;
  }
  const int whole = point + 1;
  if (count <= whole) {
    put(out, digits, static_cast<size_t>(count));
    for (int i = count; i < whole; ++i) *out++ = '0';
    return true;
  }
  put(out, digits, static_cast<size_t>(whole));
  *out++ = '.';
  put(out, digits + whole, static_cast<size_t>(count - whole));
  return true;
}

}  // namespace kavro::base::json::forms
