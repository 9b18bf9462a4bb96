/*
 * Turns strings, numbers and nested containers into JSON text. AppendString and AppendNumber do
 * the byte-level encoding and can be used alone. Writer drives them, keeping one flag per open
 * container so that beforeValue can place commas and line breaks, and afterKey_ so that the value
 * following a Key gets neither. Calls must nest: each Begin is matched by its End, and each object
 * member is given as Key followed by exactly one value. With a sink set, Key hands the buffer to
 * it once 64 KiB have gathered.
 */
#include "base/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace kavro::base::json {

namespace {

// Whether the eight bytes at `p` are all plain: no byte below 0x20 or from 0x80, and none of
// '"', '\\', '<', '>', '&'.
bool plainWord(const char* p) {
  std::uint64_t w;
  // memcpy reads the eight bytes at any alignment, so every test below covers the whole word in
  // one step.
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto hasByte = [&](unsigned char b) {
    // XOR turns each byte equal to b into zero, and the subtract-and-mask then sets that byte's
    // high bit, so the result is nonzero when any byte equals b.
    const std::uint64_t x = w ^ (kOnes * b);
    return (x - kOnes) & ~x & kHigh;
  };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;  // bytes below 0x20
  return ((w & kHigh) | control | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') |
          hasByte('&')) == 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto& kPlain = kPlainTextBytes;
  out.push_back('"');
  size_t runStart = 0;
  size_t i = 0;
  // Copies the unescaped bytes since runStart in one append; every escape path calls it first, so
  // the output keeps the input order.
  auto flushRun = [&] { out.append(text.substr(runStart, i - runStart)); };
  while (i < text.size()) {
    // Most texts are plain ASCII: step over eight plain bytes at a time.
    while (i + 8 <= text.size() && plainWord(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flushRun();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      runStart = ++i;
      continue;
    }
    size_t length;
    int rune = DecodeRune(text.substr(i), length);
    // Valid multibyte runes other than U+2028 and U+2029 stay in the run and are copied as they
    // are; an invalid sequence is skipped by the length DecodeRune reports.
    if (rune < 0 || rune == 0x2028 || rune == 0x2029) {
      flushRun();
      out += rune < 0 ? "\\ufffd" : (rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += length;
      runStart = i;
      continue;
    }
    i += length;
  }
  flushRun();
  out.push_back('"');
}

void AppendNumber(std::string& out, double value) {
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero always takes fixed form and prints as "0". 0.000001 is fixed, 0.0000001 and 1e21 are
  // scientific.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  if (exponent) {
    // "1e-07" reads better as "1e-7"; positive exponents keep their sign.
    size_t e = text.find('e');
    // e + 2 keeps the mantissa, the 'e' and its sign: "1e-07" appends "1e-", then "07" is trimmed
    // to "7". The size > 1 guard keeps one digit.
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  out.append(text);
}

void Writer::newline() {
  if (indent_ == 0) return;
  out_.push_back('\n');
  // The indent is the current depth times indent_. close pops before calling this, so a closing
  // bracket lines up with its opener.
  out_.append(hasMembers_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasMembers_.empty()) return;
  // The first member of a container gets no comma; every later one gets a comma before it.
  if (hasMembers_.back()) out_.push_back(',');
  hasMembers_.back() = true;
  newline();
}

Writer& Writer::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  hasMembers_.push_back(false);
  return *this;
}

Writer& Writer::close(char bracket) {
  // Must match an earlier open, since back() on an empty stack is undefined. An empty container
  // closes on the same line, as {} or [].
  bool hadMembers = hasMembers_.back();
  hasMembers_.pop_back();
  if (hadMembers) newline();
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  // The sink is only checked here, at the start of a member, so a flush never splits a key from
  // its value.
  if (sink_ && out_.size() >= 65536) {
    sink_(out_);
    out_.clear();
  }
  beforeValue();
  AppendString(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  beforeValue();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Uint(std::uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Number(double value) {
  beforeValue();
  AppendNumber(out_, value);
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace kavro::base::json
