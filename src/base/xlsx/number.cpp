/*
 * Holds the numeric helpers that NumberFormat relies on: built-in format lookup by id, General
 * rendering, parsing stored text to a double, fixed-point rendering, zero padding, and decoding of
 * "_xHHHH_" escapes. FormatGeneral prefers the stored text whenever it is a plain decimal, and
 * falls back to the double only for other text. ParseNumber divides short decimals itself and
 * leaves everything else to from_chars. AppendFixed rounds half up on 15 significant decimal
 * digits, so its output agrees with the spreadsheet-style rounding described in roundTo15Digits.
 */
#include "base/xlsx/number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kavro::base {

namespace {

// Spreadsheets keep 15 significant digits; rounding there first makes 2.675 show as 2.68 and
// 0.1+0.2 as 0.3, as they do.
double roundTo15Digits(double value) {
  char buf[64];
  // Prints 15 significant digits and reads them back; if the read fails, the value stays
  // unrounded.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  double rounded = value;
  std::from_chars(buf, res.ptr, rounded);
  return rounded;
}

// The formats a workbook may name by id alone, without writing them out.
constexpr std::pair<int, std::string_view> kBuiltinFormats[] = {
    {0, "General"},
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {5, "$#,##0_);($#,##0)"},
    {6, "$#,##0_);[Red]($#,##0)"},
    {7, "$#,##0.00_);($#,##0.00)"},
    {8, "$#,##0.00_);[Red]($#,##0.00)"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, "# ?\?/?\?"},
    {14, "mm-dd-yy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "h:mm"},
    {21, "h:mm:ss"},
    {22, "m/d/yy h:mm"},
    {37, "#,##0 ;(#,##0)"},
    {38, "#,##0 ;[Red](#,##0)"},
    {39, "#,##0.00;(#,##0.00)"},
    {40, "#,##0.00;[Red](#,##0.00)"},
    {41, "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)"},
    {42, "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)"},
    {43, "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)"},
    {44, "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)"},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mm:ss.0"},
    {48, "##0.0E+0"},
    {49, "@"},
};

}  // namespace

// The search is linear; ids missing from the table return an empty view, which NumberFormat treats
// as General.
std::string_view BuiltinNumberFormat(int id) {
  for (const auto& [builtinId, format] : kBuiltinFormats) {
    if (builtinId == id) return format;
  }
  return {};
}

std::string FormatGeneral(double value, std::string_view raw) {
  // A stored integer is shown whole, however long; a short stored decimal is already the
  // shortest form once its padding zeros are gone.
  const bool negative = !raw.empty() && raw[0] == '-';
  std::string_view digits = raw.substr(negative ? 1 : 0);
  const size_t point = digits.find('.');
  const size_t digitCount = digits.size() - (point == std::string_view::npos ? 0 : 1);
  // The stored text is used only when it is plain digits with at most one point, has an optional
  // leading minus, is at most 40 characters long and, if it has a point, holds at most 15 digits.
  if (!digits.empty() && digits.find_first_not_of("0123456789.") == std::string_view::npos &&
      digits.find('.', point + 1) == std::string_view::npos &&
      (point == std::string_view::npos || digitCount <= 15) && digits.size() <= 40) {
    if (point != std::string_view::npos) {
      while (digits.back() == '0') digits.remove_suffix(1);
      if (digits.back() == '.') digits.remove_suffix(1);
    }
    while (digits.size() > 1 && digits[0] == '0' && digits[1] != '.') digits.remove_prefix(1);
    if (digits.empty() || digits == "0") return "0";
    std::string text;
    if (negative) text += '-';
    if (digits[0] == '.') text += '0';
    text.append(digits);
    return text;
  }
  // Other text falls back to the double: non-finite values echo the raw text, and integers below
  // 1e15 are written whole.
  if (!std::isfinite(value)) return std::string(raw);
  if (value == 0) return "0";
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::string text(value < 0 ? "-" : "");
    AppendFixed(text, value, 0);
    return text;
  }
  char buf[64];
  // This gives the shortest round-trip form of the rounded value, so 0.1+0.2 shows "0.3" and 1e20
  // shows "1E+20".
  auto res = std::to_chars(buf, buf + sizeof buf, roundTo15Digits(value));
  std::string text(buf, res.ptr);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return text;
}

bool ParseNumber(std::string_view text, double& value) {
  // Most stored numbers are short decimals: with at most 15 digits, the digits as an integer
  // and the power of ten are both exact doubles, so one division rounds correctly.
  constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = !text.empty() && text[0] == '-';
  std::int64_t digits = 0;
  int count = 0;
  int decimals = -1;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    // A 16th digit falls into the else branch and sends the text to the full parser.
    if (c >= '0' && c <= '9' && count < 15) {
      digits = digits * 10 + (c - '0');
      ++count;
      if (decimals >= 0) ++decimals;
    } else if (c == '.' && decimals < 0) {
      decimals = 0;
    } else {
      count = 0;  // not a short plain decimal: let the full parser decide
      break;
    }
  }
  // decimals == 0 means a point with no digits after it, which the fast path leaves to from_chars.
  // "12.50" gives 1250 / 1e2 = 12.5.
  if (count > 0 && decimals != 0) {
    const auto magnitude = static_cast<double>(digits) / kPowers[decimals < 0 ? 0 : decimals];
    value = negative ? -magnitude : magnitude;
    return true;
  }
  const char* end = text.data() + text.size();
  return !text.empty() && std::from_chars(text.data(), end, value).ptr == end;
}

// Writes the magnitude with exactly `decimals` digits after the point, and none when `decimals` is
// 0 or less; the caller adds any sign.
void AppendFixed(std::string& out, double value, int decimals) {
  value = std::fabs(value);
  char buf[64];
  // Integers below 10^15 are exact in a double: the common case of ids and counts.
  if (value < 1e15 && value == std::floor(value)) {
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
    out.append(buf, res.ptr);
    if (decimals > 0) out.append(1, '.').append(static_cast<size_t>(decimals), '0');
    return;
  }
  // 2.675 becomes "2.67500000000000e+00"; with two decimals keep is 3, the digit at position 3 is
  // "5", and the result rounds up to "2.68".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t mark = text.find('e');
  std::string digits(text.substr(1, mark - 1));
  digits[0] = text[0];  // drop the point after the first digit
  int exponent = 0;
  std::from_chars(text.data() + mark + 1 + (text[mark + 1] == '+' ? 1 : 0), res.ptr, exponent);
  if (value == 0) exponent = 0;
  // digits d1 d2 ... stand for d1.d2... x 10^exponent; keep `keep` of them.
  long long keep = exponent + 1LL + decimals;
  // All digits lie below the rounding position: 0.0004 with two decimals becomes "0.00".
  if (keep < 0) keep = 0, digits.clear();
  if (keep < static_cast<long long>(digits.size())) {
    const bool up = digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(keep));
    if (up) {
      size_t i = digits.size();
      while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
      if (i == 0) {
        digits.insert(digits.begin(), '1');
        ++exponent;
        ++keep;
      } else {
        ++digits[i - 1];
      }
    }
  }
  digits.resize(static_cast<size_t>(keep), '0');
  // Integer part, then the fraction, from zeros before the digits when the value is below 1.
  const long long intCount = exponent + 1;
  if (intCount > 0) {
    // Leading zeros of the integer part are dropped, but at least one digit is kept.
    const size_t skip = digits.find_first_not_of('0');
    const size_t from = std::min<size_t>(skip, static_cast<size_t>(intCount) - 1);
    out.append(digits, from, static_cast<size_t>(intCount) - from);
  } else {
    out.append(1, '0');
  }
  if (decimals <= 0) return;
  out.append(1, '.');
  size_t written = 0;
  // Values below 1 first get the zeros between the point and the first significant digit.
  if (intCount < 0) {
    written = std::min<size_t>(static_cast<size_t>(-intCount), static_cast<size_t>(decimals));
    out.append(written, '0');
  }
  const size_t from = intCount > 0 ? static_cast<size_t>(intCount) : 0;
  const size_t take = std::min(digits.size() - std::min(from, digits.size()),
                               static_cast<size_t>(decimals) - written);
  out.append(digits, from, take);
  // Pads with zeros to exactly `decimals` digits.
  out.append(static_cast<size_t>(decimals) - written - take, '0');
}

void AppendPadded(std::string& out, long long value, size_t width) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  const auto length = static_cast<size_t>(res.ptr - buf);
  // Pads with zeros up to `width` characters but never cuts: 7 with width 2 gives "07", and 123
  // gives "123".
  if (length < width) out.append(width - length, '0');
  out.append(buf, length);
}

void DecodeXmlEscapes(std::string& text) {
  size_t at = text.find("_x");
  if (at == std::string::npos) return;
  std::string decoded(text, 0, at);
  while (at < text.size()) {
    unsigned code = 0;
    // Only an underscore, "x", exactly four hex digits and an underscore form an escape; any other
    // text is copied one byte at a time.
    if (text.compare(at, 2, "_x") == 0 && at + 7 <= text.size() && text[at + 6] == '_' &&
        std::from_chars(text.data() + at + 2, text.data() + at + 6, code, 16).ptr ==
            text.data() + at + 6) {
      // The code becomes UTF-8 of one to three bytes: code 0xE9 gives the bytes 0xC3 0xA9.
      if (code < 0x80) {
        decoded += static_cast<char>(code);
      } else if (code < 0x800) {
        decoded += static_cast<char>(0xC0 | (code >> 6));
        decoded += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        decoded += static_cast<char>(0xE0 | (code >> 12));
        decoded += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        decoded += static_cast<char>(0x80 | (code & 0x3F));
      }
      at += 7;
    } else {
      decoded += text[at++];
    }
  }
  text = std::move(decoded);
}

}  // namespace kavro::base
