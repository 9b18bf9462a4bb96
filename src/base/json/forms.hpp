#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kavro::base::json::forms {

// The pieces RecordScanner gives a scanned text or number its final form with: whether a
// document's own bytes are already what Writer would write, and the writing when they are not.

/// Appends `size` bytes at `out` and moves it past them. Room is made once per document (see
/// RecordScanner::Read), so writes need no checks. Most pieces are names, short texts and
/// numbers: those are moved in two overlapping words instead of a call.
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

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// The text between `begin` and `end` (its quotes left out) with its escapes undone. Fails on
/// an unknown escape and on a surrogate that is not half of a pair.
bool unescape(const char* begin, const char* end, std::string& out);

/// Whether the bytes between a text's quotes, known to be well-formed, are exactly what
/// AppendString writes for the text they stand for: every escape one it would write itself
/// (lower-case hex digits included), and no byte it would escape left bare.
bool inFinalForm(std::string_view raw);

/// Whether raw text bytes are what a document may hold unescaped: no control characters, and
/// well-formed UTF-8.
bool wellFormedText(std::string_view text);

/// Whether a well-formed number with a fraction is already in the form AppendNumber gives its
/// double: no exponent, no trailing zero, at least 1e-6 in size and at most 15 significant
/// digits. Decimals of up to 15 digits map to distinct doubles, so no shorter one reads back
/// as the same double, and in that range the writer uses plain notation.
bool isShortestDecimal(std::string_view token);

/// Writes a number with a fraction or an exponent as AppendNumber writes its double, straight
/// from its digits, or returns false to leave it to the double. That works for at most 15
/// significant digits in the normal range of doubles: such decimals map to distinct doubles, so
/// their own digits are the shortest that read back as the same double. Plain notation is
/// taken only below 1e15, where the double's own decimal expansion is no longer than these
/// digits; from 1e15 to 1e21 the writer spells out the double's exact integer value instead.
bool writeFromDigits(char*& out, std::string_view token);

}  // namespace kavro::base::json::forms
