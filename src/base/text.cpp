/*
 * Decodes UTF-8 and builds text helpers on it: Quote escapes runes for display, TrimSpace strips
 * Unicode white space from both ends, alongside joining, hex digit values and shell quoting.
 * DecodeRune is shared by Quote and TrimSpace; it reports a malformed byte as -1 with length 1, so
 * both callers step over bad input one byte at a time.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kavro::base {

int DecodeRune(std::string_view s, size_t& length) {
  length = 1;
  if (s.empty()) return -1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int need;
  int rune;
  int min;
  // The lead byte selects the sequence length and keeps its payload bits; for C3 A9, rune starts
  // at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes and leads of 0xF8 and above cannot start a sequence.
    return -1;
  }
  // A sequence cut off by the end of the text is rejected.
  if (s.size() < static_cast<size_t>(need) + 1) return -1;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if ((b & 0xC0) != 0x80) return -1;
    rune = (rune << 6) | (b & 0x3F);
  }
  // The per-length minimum rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80; values
  // above U+10FFFF and surrogates are rejected too.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return -1;
  // Set only on success, so every failure leaves length at 1.
  length = static_cast<size_t>(need) + 1;
  return rune;
}

namespace {

// The -1 of an invalid byte falls to the default and is not space, so trimming stops there.
bool isUnicodeSpace(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable means a graphic rune or the plain space. Outside ASCII the control blocks, the
// format characters most often met in data (soft hyphen, zero-width and direction marks, BOM),
// the separators other than space, surrogates and private use count as not printable.
bool isPrintable(int r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFFFE || r == 0xFFFF || r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    size_t length;
    int r = DecodeRune(text, length);
    if (r < 0) {
      // The raw byte in lowercase hex, e.g. 0xFF becomes \xff; length is 1 here, so only that byte
      // is consumed.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      // Printable runes keep their original bytes rather than being re-encoded.
      out.append(text.substr(0, length));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t length;
    int r = DecodeRune(text, length);
    if (!isUnicodeSpace(r)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back to the start of the last rune: at most four bytes.
    size_t start = text.size() - 1;
    // Walks back over at most three continuation bytes to find where the final rune begins.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t length;
    int r = DecodeRune(text.substr(start), length);
    // When the decoded rune does not end exactly at the text's end, the tail is not one valid
    // rune, and trimming stops rather than cutting into it.
    if (start + length != text.size() || !isUnicodeSpace(r)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ShellWord(std::string_view word) {
  // An empty word is not plain, so it comes out as '' and survives as an argument.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds a backslash-escaped quote and reopens them: it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace kavro::base
