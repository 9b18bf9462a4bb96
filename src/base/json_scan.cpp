#include "base/json_scan.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json_write.hpp"
#include "base/text.hpp"

namespace kavro::base::json {
namespace {

// Deeper documents are rare enough to leave to the general reading and its own depth rule.
constexpr size_t kMaxDepth = 128;

// A bit per byte of the sixteen at `p` that is not plain.
unsigned specialMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes from 0x80 count as negative, so one compare finds them and the
  // control characters.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  const __m128i html = _mm_or_si128(
      _mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, html))));
}

// Room is made once per document (see Read), so writes need no checks. Most pieces are
// names, short texts and numbers: those are moved in two overlapping words instead of a call.
inline void put(char*& out, const char* bytes, size_t size) {
  if (size >= 8 && size <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, bytes, 8);
    std::memcpy(&tail, bytes + size - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + size - 8, &tail, 8);
  } else if (size >= 4 && size < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, bytes, 4);
    std::memcpy(&tail, bytes + size - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + size - 4, &tail, 4);
  } else if (size > 0 && size < 4) {
    out[0] = bytes[0];
    out[size / 2] = bytes[size / 2];
    out[size - 1] = bytes[size - 1];
  } else {
    std::memcpy(out, bytes, size);
  }
  out += size;
}

// Records rarely hold blanks: one compare settles most bytes.
bool isBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Byte order of names. Names are short and most differ early: a loop settles them without a
// call.
bool nameBefore(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `p` (within bounds checked by the caller), or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexValue(p[i]);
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
      case '/':
        out.push_back(c);
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        return false;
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

// The first byte from `p` on that may need an escape in a text without escapes: "<", ">", "&"
// or the lead byte of the line separators; `end` if none.
const char* nextToEscape(const char* p, const char* end) {
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i html = _mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
    const __m128i lead = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(html, lead)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  while (p < end && *p != '<' && *p != '>' && *p != '&' && *p != '\xE2') ++p;
  return p;
}

// Writes a text that came without escapes (so without quotes or backslashes) and holds only
// well-formed UTF-8 and no control characters, as AppendString writes it: "<", ">" and "&"
// and the two line separators escaped, everything else as it came.
void putUnescapedText(char*& out, std::string_view text) {
  *out++ = '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  while ((p = nextToEscape(p, end)) != end) {
    const char* escape;
    size_t length = 1;
    if (*p == '<') {
      escape = "\\u003c";
    } else if (*p == '>') {
      escape = "\\u003e";
    } else if (*p == '&') {
      escape = "\\u0026";
    } else if (end - p >= 3 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
      escape = p[2] == '\xA8' ? "\\u2028" : "\\u2029";
      length = 3;
    } else {
      ++p;
      continue;
    }
    put(out, run, static_cast<size_t>(p - run));
    put(out, escape, 6);
    p += length;
    run = p;
  }
  put(out, run, static_cast<size_t>(end - run));
  *out++ = '"';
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

Value::Kind kindAt(char c) {
  switch (c) {
    case '{':
      return Value::Kind::Object;
    case '[':
      return Value::Kind::Array;
    case '"':
      return Value::Kind::String;
    case 't':
    case 'f':
      return Value::Kind::Bool;
    case 'n':
      return Value::Kind::Null;
    default:
      return Value::Kind::Number;
  }
}

}  // namespace

void RecordScanner::skipBlanks() {
  while (at_ < end_ && isBlank(*at_)) ++at_;
}

bool RecordScanner::expect(char c) {
  skipBlanks();
  if (at_ == end_ || *at_ != c) return false;
  ++at_;
  return true;
}

bool RecordScanner::readString(std::string_view& text) {
  // The opening quote is at at_.
  const char* begin = at_ + 1;
  const char* p = begin;
  bool html = false;
  for (;;) {
    while (end_ - p >= 16) {
      const unsigned mask = specialMask(p);
      if (mask != 0) {
        p += __builtin_ctz(mask);
        break;
      }
      p += 16;
    }
    while (p < end_ && kPlainTextBytes[static_cast<unsigned char>(*p)]) ++p;
    if (p == end_) return false;
    if (*p == '"') {
      // Nothing to undo or check: the text is its own bytes.
      text = std::string_view(begin, static_cast<size_t>(p - begin));
      at_ = p + 1;
      textPlain_ = !html;
      return true;
    }
    if (*p != '<' && *p != '>' && *p != '&') break;
    html = true;
    ++p;
  }
  return readRareString(begin, p, text);
}

bool RecordScanner::readRareString(const char* begin, const char* p, std::string_view& text) {
  textPlain_ = false;
  // Escapes, control characters or bytes beyond ASCII: find the end, then check or undo.
  bool escaped = false;
  while (p < end_ && *p != '"') {
    if (*p == '\\') {
      escaped = true;
      if (++p == end_) return false;
    }
    ++p;
  }
  if (p == end_) return false;
  const std::string_view raw(begin, static_cast<size_t>(p - begin));
  at_ = p + 1;
  if (!wellFormedText(raw)) return false;
  if (!escaped) {
    text = raw;
    return true;
  }
  if (!unescape(raw.data(), raw.data() + raw.size(), unescaped_)) return false;
  text = unescaped_;
  return true;
}

bool RecordScanner::writeString(char*& out, std::string_view& text) {
  const char* begin = at_;
  if (!readString(text)) return false;
  // A text without anything to escape is written as it came, quotes and all.
  if (textPlain_) {
    put(out, begin, static_cast<size_t>(at_ - begin));
  } else if (text.data() == begin + 1) {
    // No escapes to undo: only "<>&" or bytes beyond ASCII to look at.
    putUnescapedText(out, text);
  } else if (const std::string_view raw(begin + 1, static_cast<size_t>(at_ - begin - 2));
             inFinalForm(raw)) {
    // Escaped the way the writer escapes (as other JSON writers often send "<" and "&"): the
    // text is its own final form.
    put(out, begin, static_cast<size_t>(at_ - begin));
  } else {
    rare_.clear();
    AppendString(rare_, text);
    put(out, rare_.data(), rare_.size());
  }
  return true;
}

bool RecordScanner::readName(std::string_view& name) {
  if (!expect('"')) return false;
  --at_;
  const char* begin = at_ + 1;
  if (!readString(name)) return false;
  // Escaped names would need their unescaped bytes kept apart for sorting; they are rare.
  return name.data() == begin;
}

bool RecordScanner::scanNumber(std::string_view& token, bool& integer) {
  const char* begin = at_;
  const char* p = at_;
  if (p < end_ && *p == '-') ++p;
  if (p == end_) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end_ && isDigit(*p)) ++p;
  } else {
    return false;
  }
  integer = true;
  if (p < end_ && *p == '.') {
    integer = false;
    if (++p == end_ || !isDigit(*p)) return false;
    while (p < end_ && isDigit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    if (++p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !isDigit(*p)) return false;
    while (p < end_ && isDigit(*p)) ++p;
  }
  at_ = p;
  token = std::string_view(begin, static_cast<size_t>(p - begin));
  return true;
}

bool RecordScanner::writeNumber(char*& out) {
  std::string_view token;
  bool integer;
  if (!scanNumber(token, integer)) return false;
  // Integer literals stay as written, however long.
  if (integer) {
    put(out, token.data(), token.size());
    return true;
  }
  if (isShortestDecimal(token)) {
    put(out, token.data(), token.size());
    return true;
  }
  if (writeFromDigits(out, token)) return true;
  double value;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) {
    return false;
  }
  rare_.clear();
  AppendNumber(rare_, value);
  put(out, rare_.data(), rare_.size());
  return true;
}

bool RecordScanner::readLiteral(std::string_view literal) {
  if (static_cast<size_t>(end_ - at_) < literal.size() ||
      std::memcmp(at_, literal.data(), literal.size()) != 0) {
    return false;
  }
  at_ += literal.size();
  return true;
}

bool RecordScanner::writeLiteral(char*& out, std::string_view literal) {
  if (!readLiteral(literal)) return false;
  put(out, literal.data(), literal.size());
  return true;
}

bool RecordScanner::writeValue(char*& out, size_t depth, std::span<const std::string_view> keyPath,
                               std::string* key) {
  skipBlanks();
  if (at_ == end_) return false;
  switch (*at_) {
    case '{':
      return writeObject(out, depth, keyPath, key);
    case '[':
      return writeArray(out, depth);
    case '"': {
      std::string_view text;
      return writeString(out, text);
    }
    case 't':
      return writeLiteral(out, "true");
    case 'f':
      return writeLiteral(out, "false");
    case 'n':
      return writeLiteral(out, "null");
    default:
      return writeNumber(out);
  }
}

bool RecordScanner::writeArray(char*& out, size_t depth) {
  if (depth >= kMaxDepth) return false;
  ++at_;
  *out++ = '[';
  skipBlanks();
  if (at_ < end_ && *at_ == ']') {
    ++at_;
    *out++ = ']';
    return true;
  }
  for (;;) {
    if (!writeValue(out, depth + 1, {}, nullptr)) return false;
    skipBlanks();
    if (at_ == end_) return false;
    const char c = *at_++;
    if (c == ']') break;
    if (c != ',') return false;
    *out++ = ',';
  }
  *out++ = ']';
  return true;
}

bool RecordScanner::writeObject(char*& out, size_t depth, std::span<const std::string_view> keyPath,
                                std::string* key) {
  if (depth >= kMaxDepth) return false;
  ++at_;
  if (levels_.size() <= depth) levels_.resize(depth + 1);
  std::vector<Member>& members = levels_[depth];
  members.clear();
  *out++ = '{';
  char* const inner = out;
  skipBlanks();
  if (at_ < end_ && *at_ == '}') {
    ++at_;
    *out++ = '}';
    return true;
  }
  for (;;) {
    char* const begin = out;
    std::string_view name;
    if (!readName(name)) return false;
    // The name has no escapes (readName sees to it): its quotes and bytes are at name's sides.
    if (textPlain_) {
      put(out, name.data() - 1, name.size() + 2);
    } else {
      putUnescapedText(out, name);
    }
    if (!expect(':')) return false;
    *out++ = ':';
    if (!keyPath.empty() && sameName(name, keyPath.front())) {
      // Of a repeated name the last one counts, for the key as for the member.
      key->clear();
      skipBlanks();
      if (at_ == end_) return false;
      if (keyPath.size() == 1 && *at_ == '"') {
        std::string_view text;
        if (!writeString(out, text)) return false;
        key->assign(text);
      } else if (keyPath.size() > 1 && *at_ == '{') {
        if (!writeObject(out, depth + 1, keyPath.subspan(1), key)) return false;
      } else if (!writeValue(out, depth + 1, {}, nullptr)) {
        return false;
      }
    } else if (!writeValue(out, depth + 1, {}, nullptr)) {
      return false;
    }
    members.push_back(Member{name, begin, out});
    skipBlanks();
    if (at_ == end_) return false;
    const char c = *at_++;
    if (c == '}') break;
    if (c != ',') return false;
    *out++ = ',';
  }
  bool sorted = true;
  for (size_t i = 1; i < members.size() && sorted; ++i) {
    sorted = nameBefore(members[i - 1].name, members[i].name);
  }
  if (!sorted) {
    // Records have a handful of members: an insertion sort is stable and allocates nothing.
    for (size_t i = 1; i < members.size(); ++i) {
      const Member moving = members[i];
      size_t j = i;
      for (; j > 0 && nameBefore(moving.name, members[j - 1].name); --j) {
        members[j] = members[j - 1];
      }
      members[j] = moving;
    }
    // The members are already in their final text; only their order changes.
    reordered_.assign(inner, static_cast<size_t>(out - inner));
    out = inner;
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && sameName(members[i + 1].name, members[i].name)) continue;
      if (!first) *out++ = ',';
      first = false;
      put(out, reordered_.data() + (members[i].begin - inner),
          static_cast<size_t>(members[i].end - members[i].begin));
    }
  }
  *out++ = '}';
  return true;
}

bool RecordScanner::readNumber(Value& out) {
  std::string_view token;
  bool integer;
  if (!scanNumber(token, integer)) return false;
  const char* begin = token.data();
  const char* end = begin + token.size();
  if (!integer) {
    double value;
    auto [stop, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || stop != end || !std::isfinite(value)) return false;
    out = Value(Number{value, {}});
    return true;
  }
  // "-0" and literals beyond 64 bits keep the general reading's own forms.
  if (token == "-0") return false;
  std::int64_t exact;
  if (auto [stop, ec] = std::from_chars(begin, end, exact); ec == std::errc() && stop == end) {
    out = Value(Number{static_cast<double>(exact), exact});
    return true;
  }
  std::uint64_t large;
  if (auto [stop, ec] = std::from_chars(begin, end, large); ec == std::errc() && stop == end) {
    out = Value(Number{static_cast<double>(large), {}});
    return true;
  }
  return false;
}

bool RecordScanner::readValue(Value& out, size_t depth) {
  if (depth >= kMaxDepth) return false;
  skipBlanks();
  if (at_ == end_) return false;
  switch (*at_) {
    case '{': {
      ++at_;
      Object members;
      skipBlanks();
      if (at_ < end_ && *at_ == '}') {
        ++at_;
        out = Value(std::move(members));
        return true;
      }
      for (;;) {
        std::string_view name;
        if (!readName(name) || !expect(':')) return false;
        Value member;
        if (!readValue(member, depth + 1)) return false;
        members.insert_or_assign(std::string(name), std::move(member));
        skipBlanks();
        if (at_ == end_) return false;
        const char c = *at_++;
        if (c == '}') break;
        if (c != ',') return false;
      }
      out = Value(std::move(members));
      return true;
    }
    case '[': {
      ++at_;
      Array items;
      skipBlanks();
      if (at_ < end_ && *at_ == ']') {
        ++at_;
        out = Value(std::move(items));
        return true;
      }
      for (;;) {
        items.emplace_back();
        if (!readValue(items.back(), depth + 1)) return false;
        skipBlanks();
        if (at_ == end_) return false;
        const char c = *at_++;
        if (c == ']') break;
        if (c != ',') return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case '"': {
      std::string_view text;
      if (!readString(text)) return false;
      out = Value(std::string(text));
      return true;
    }
    case 't':
    case 'f': {
      const bool b = *at_ == 't';
      if (!readLiteral(b ? "true" : "false")) return false;
      out = Value(b);
      return true;
    }
    case 'n':
      if (!readLiteral("null")) return false;
      out = Value();
      return true;
    default:
      return readNumber(out);
  }
}

bool RecordScanner::Read(std::string_view text, std::string_view listName,
                         std::span<const std::string_view> keyPath, RecordList& out) {
  out = RecordList{};
  at_ = text.data();
  end_ = text.data() + text.size();
  // No final text is longer than six times its source ("<" becomes "\\u003c"; "1e20" becomes
  // 21 digits), so the buffer never needs to grow while the document is read.
  const size_t room = 6 * text.size() + 64;
  if (room > bufferSize_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(room);
    bufferSize_ = room;
  }
  if (!expect('{')) return false;
  bool listExact = false;
  std::string key;
  skipBlanks();
  if (at_ < end_ && *at_ == '}') {
    ++at_;
  } else {
    for (;;) {
      std::string_view name;
      if (!readName(name) || !expect(':')) return false;
      if (!EqualFold(name, listName)) {
        Value member;
        if (!readValue(member, 1)) return false;
        out.others.insert_or_assign(std::string(name), std::move(member));
      } else if (const bool exact = name == listName; listExact && !exact) {
        // An exact match came first and wins; this one only has to be well-formed.
        char* scratch = buffer_.get();
        if (!writeValue(scratch, 1, {}, nullptr)) return false;
      } else {
        listExact = exact;
        out.texts.clear();
        out.keys.clear();
        out.kinds.clear();
        skipBlanks();
        if (at_ < end_ && *at_ == 'n') {
          if (!readLiteral("null")) return false;
        } else {
          if (!expect('[')) return false;
          skipBlanks();
          if (at_ < end_ && *at_ == ']') {
            ++at_;
          } else {
            for (;;) {
              skipBlanks();
              if (at_ == end_) return false;
              const Value::Kind kind = kindAt(*at_);
              out.kinds.push_back(kind);
              key.clear();
              const bool keyed = kind == Value::Kind::Object && !keyPath.empty();
              char* const begin = buffer_.get();
              char* end = begin;
              if (!writeValue(end, 0, keyed ? keyPath : keyPath.first(0), &key)) return false;
              out.texts.emplace_back(begin, static_cast<size_t>(end - begin));
              out.keys.push_back(key);
              skipBlanks();
              if (at_ == end_) return false;
              const char c = *at_++;
              if (c == ']') break;
              if (c != ',') return false;
            }
          }
        }
      }
      skipBlanks();
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '}') break;
      if (c != ',') return false;
    }
  }
  skipBlanks();
  return at_ == end_;
}

}  // namespace kavro::base::json
