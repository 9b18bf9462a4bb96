// Texts the parser refuses but a service may well send: each is rewritten so that the parser
// takes it, with U+FFFD where the text was broken.
#include <simdjson.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/json/parser.hpp"
#include "base/text.hpp"

namespace kavro::base::json {
namespace {

// The code unit of the "\uXXXX" escape at `at`, or -1 when there is none there.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = HexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The parser refuses an escaped UTF-16 surrogate that is not part of a pair; such a text stands
// for U+FFFD instead. Returns `text` itself when it has none, else a copy in `storage` with each
// of them rewritten as "\ufffd" (same length).
std::string_view withLoneSurrogatesReplaced(std::string_view text, std::string& storage) {
  bool copied = false;
  size_t at = text.find('\\');
  while (at != std::string_view::npos) {
    const int unit = escapedUnit(text, at);
    size_t next = at + 2;
    if (unit >= 0) {
      next = at + 6;
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, at + 6))) {
        next = at + 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        if (!copied) {
          storage.assign(text);
          copied = true;
        }
        storage.replace(at, 6, "\\ufffd");
      }
    }
    at = next < text.size() ? text.find('\\', next) : std::string_view::npos;
  }
  return copied ? std::string_view(storage) : text;
}

// A service's text may carry a stray byte of another encoding (one Latin-1 letter in a name);
// refusing the whole answer for it would cost a batch of records. Each byte that is not part of
// well-formed UTF-8 reads as U+FFFD; every other byte stays as sent. Returns `text` itself when
// it is well-formed, else a copy in `storage`.
std::string_view withInvalidUtf8Replaced(std::string_view text, std::string& storage) {
  if (simdjson::validate_utf8(text.data(), text.size())) return text;
  std::string fixed;
  fixed.reserve(text.size() + text.size() / 8);
  size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      fixed.push_back(text[at++]);
      continue;
    }
    size_t length = 1;
    if (DecodeRune(text.substr(at), length) < 0) {
      fixed.append("\xEF\xBF\xBD");
    } else {
      fixed.append(text.substr(at, length));
    }
    at += length;
  }
  storage = std::move(fixed);
  return storage;
}

}  // namespace

std::string_view Repaired(std::string_view text, std::string& storage) {
  std::string utf8;
  std::string_view valid = withInvalidUtf8Replaced(text, utf8);
  std::string_view fixed = withLoneSurrogatesReplaced(valid, storage);
  if (fixed.data() == utf8.data()) {
    storage = std::move(utf8);
    return storage;
  }
  return fixed;
}

}  // namespace kavro::base::json
