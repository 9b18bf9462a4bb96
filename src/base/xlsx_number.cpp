/*
 * Turns spreadsheet cell values into text. FormatGeneral renders the General format, using the raw
 * cell text when it is an integer literal and otherwise the value rounded to 15 significant
 * digits. AppendFixed and AppendPadded append fixed-point and zero-padded digits to a caller's
 * string, and FormatGeneral uses AppendFixed for whole numbers. BuiltinNumberFormat maps built-in
 * format ids to their codes, and DecodeXmlEscapes expands _xHHHH_ escapes into UTF-8 in place.
 */
#include "base/xlsx_number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kavro::base {

namespace {

// Spreadsheets keep 15 significant digits; rounding there first makes 2.675 show as 2.68 and
// 0.1+0.2 as 0.3, as they do.
double roundTo15Digits(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  double rounded = value;
  std::from_chars(buf, res.ptr, rounded);
  return rounded;
}

// True for an optional minus and one or more ASCII digits, at most 40 characters in all. Empty
// text or a lone minus fails.
bool isIntegerLiteral(std::string_view raw) {
  size_t i = (!raw.empty() && raw[0] == '-') ? 1 : 0;
  if (i == raw.size() || raw.size() > 40) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Any id not listed, 23 to 36 among them, gives an empty view.
std::string_view BuiltinNumberFormat(int id) {
  switch (id) {
    case 0:
      return "General";
    case 1:
      return "0";
    case 2:
      return "0.00";
    case 3:
      return "#,##0";
    case 4:
      return "#,##0.00";
    case 5:
      return "$#,##0_);($#,##0)";
    case 6:
      return "$#,##0_);[Red]($#,##0)";
    case 7:
      return "$#,##0.00_);($#,##0.00)";
    case 8:
      return "$#,##0.00_);[Red]($#,##0.00)";
    case 9:
      return "0%";
    case 10:
      return "0.00%";
    case 11:
      return "0.00E+00";
    case 12:
      return "# ?/?";
    case 13:
      return "# ?\?/?\?";
    case 14:
      return "mm-dd-yy";
    case 15:
      return "d-mmm-yy";
    case 16:
      return "d-mmm";
    case 17:
      return "mmm-yy";
    case 18:
      return "h:mm AM/PM";
    case 19:
      return "h:mm:ss AM/PM";
    case 20:
      return "h:mm";
    case 21:
      return "h:mm:ss";
    case 22:
      return "m/d/yy h:mm";
    case 37:
      return "#,##0 ;(#,##0)";
    case 38:
      return "#,##0 ;[Red](#,##0)";
    case 39:
      return "#,##0.00;(#,##0.00)";
    case 40:
      return "#,##0.00;[Red](#,##0.00)";
    case 41:
      return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42:
      return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    case 43:
      return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
    case 44:
      return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
    case 45:
      return "mm:ss";
    case 46:
      return "[h]:mm:ss";
    case 47:
      return "mm:ss.0";
    case 48:
      return "##0.0E+0";
    case 49:
      return "@";
    default:
      return {};
  }
}

std::string FormatGeneral(double value, std::string_view raw) {
  // An integer literal is copied without leading zeros, so integers past double precision keep
  // every digit; -0 and -000 both give 0.
  if (isIntegerLiteral(raw)) {
    const bool negative = raw[0] == '-';
    std::string_view digits = raw.substr(negative ? 1 : 0);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    std::string text;
    if (negative && digits != "0") text += '-';
    text.append(digits);
    return text;
  }
  if (!std::isfinite(value)) return std::string(raw);
  if (value == 0) return "0";
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    // AppendFixed writes only the magnitude, so the minus sign goes in first.
    std::string text(value < 0 ? "-" : "");
    AppendFixed(text, value, 0);
    return text;
  }
  char buf[64];
  // Other values take the shortest text that reads back as the 15-digit rounding, with the
  // exponent letter upper-cased.
  auto res = std::to_chars(buf, buf + sizeof buf, roundTo15Digits(value));
  std::string text(buf, res.ptr);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return text;
}

// Appends the magnitude of value with exactly decimals places, rounding the 15-significant-digit
// decimal form half up, so 2.5 with no decimals gives 3. The sign is never written.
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
  // Fourteen digits after the point give 15 significant digits in scientific form.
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
  // Every kept place lies above the first digit, so nothing survives the rounding: 0.0004 with two
  // decimals ends as 0.00.
  if (keep < 0) keep = 0, digits.clear();
  // With keep 0 the first digit alone decides: 0.006 with two decimals rounds to digits 1 with
  // exponent -2, and ends as 0.01.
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
    // Drops leading zeros of the integer digits but always keeps the last one. 9.96 with one
    // decimal carries to digits 100 with exponent 1 and writes 10.
    const size_t skip = digits.find_first_not_of('0');
    const size_t from = std::min<size_t>(skip, static_cast<size_t>(intCount) - 1);
    out.append(digits, from, static_cast<size_t>(intCount) - from);
  } else {
    out.append(1, '0');
  }
  if (decimals <= 0) return;
  out.append(1, '.');
  size_t written = 0;
  // Below 0.1 the fraction starts with -intCount zeros, never more than decimals; 0.01 has
  // intCount -1 and writes 0 then 1.
  if (intCount < 0) {
    written = std::min<size_t>(static_cast<size_t>(-intCount), static_cast<size_t>(decimals));
    out.append(written, '0');
  }
  const size_t from = intCount > 0 ? static_cast<size_t>(intCount) : 0;
  // The fraction takes the digits after the integer part, then zeros up to decimals places.
  const size_t take = std::min(digits.size() - std::min(from, digits.size()),
                               static_cast<size_t>(decimals) - written);
  out.append(digits, from, take);
  out.append(static_cast<size_t>(decimals) - written - take, '0');
}

// Appends value in decimal, left-padded with zeros to at least width characters and never cut: 7
// at width 2 gives 07, and 123 gives 123. The buffer holds any long long.
void AppendPadded(std::string& out, long long value, size_t width) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  const auto length = static_cast<size_t>(res.ptr - buf);
  if (length < width) out.append(width - length, '0');
  out.append(buf, length);
}

// Expands each _xHHHH_ escape (exactly four hex digits and a closing underscore) into one to three
// UTF-8 bytes, so _x00E9_ becomes 0xC3 0xA9. Other text, malformed escapes included, is copied
// byte by byte, and text with no _x is left as is.
void DecodeXmlEscapes(std::string& text) {
  size_t at = text.find("_x");
  if (at == std::string::npos) return;
  std::string decoded(text, 0, at);
  while (at < text.size()) {
    unsigned code = 0;
    if (text.compare(at, 2, "_x") == 0 && at + 7 <= text.size() && text[at + 6] == '_' &&
        std::from_chars(text.data() + at + 2, text.data() + at + 6, code, 16).ptr ==
            text.data() + at + 6) {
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
