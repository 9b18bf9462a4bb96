#include "base/json/scan.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json/forms.hpp"
#include "base/json/write.hpp"
#include "base/text.hpp"

namespace kavro::base::json {
namespace {

using namespace forms;  // NOLINT: the scanner's own pieces

// Deeper documents are rare enough to leave to the general reading and its own depth rule.
constexpr size_t kMaxScanDepth = 128;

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

// Records rarely hold blanks: one compare settles most bytes.
bool isBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
}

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

Value::Kind kindAt(char c) {
  switch (c) {
    case '{': return Value::Kind::Object;
    case '[': return Value::Kind::Array;
    case '"': return Value::Kind::String;
    case 't':
    case 'f': return Value::Kind::Bool;
    case 'n': return Value::Kind::Null;
    default: return Value::Kind::Number;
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
    case '{': return writeObject(out, depth, keyPath, key);
    case '[': return writeArray(out, depth);
    case '"': {
      std::string_view text;
      return writeString(out, text);
    }
    case 't': return writeLiteral(out, "true");
    case 'f': return writeLiteral(out, "false");
    case 'n': return writeLiteral(out, "null");
    default: return writeNumber(out);
  }
}

bool RecordScanner::writeArray(char*& out, size_t depth) {
  if (depth >= kMaxScanDepth) return false;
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
  if (depth >= kMaxScanDepth) return false;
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
  if (depth >= kMaxScanDepth) return false;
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
    default: return readNumber(out);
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
