/*
 * Renders cell values the way spreadsheet number format codes describe them. A NumberFormat is
 * built once from a code: the constructor splits it into semicolon-separated sections, and
 * parseSection turns each section into tokens (literals, digit placeholders, date parts, AM/PM and
 * elapsed-time parts) plus flags for grouping, scaling, percent and conditions. Format then picks
 * one section for the value and hands it to formatNumber or formatDate, which walk the tokens in
 * order and append text to the caller's string. FormatGeneral covers the General code and General
 * tokens, BuiltinNumberFormat maps built-in format ids to codes, and DecodeXmlEscapes turns
 * _xHHHH_ escapes into UTF-8.
 */
#include "base/xlsx_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kavro::base {

namespace {

// A format code with more placeholders than this is not a real one; refusing it keeps the
// rendering buffers small.
constexpr int kMaxPlaceholders = 64;
// The last serial number a spreadsheet shows as a date (9999-12-31).
constexpr double kMaxDateSerial = 2958466;

// Indexed by month - 1; formatDate cuts a name to three letters for mmm and to one letter for
// mmmmm.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Indexed with Sunday as 0, matching the weekday formatDate derives from days since 1970-01-01,
// which is a Thursday (index 4).
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// ASCII only: bytes outside A-Z, including those of multi-byte UTF-8 characters, pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive prefix test. A text shorter than the prefix never matches, so callers can pass
// the whole rest of a code.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Spreadsheets keep 15 significant digits; rounding there first makes 2.675 show as 2.68 and
// 0.1+0.2 as 0.3, as they do.
double roundTo15Digits(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  double rounded = value;
  std::from_chars(buf, res.ptr, rounded);
  return rounded;
}

// Fixed notation with `decimals` places, rounding the 15-digit decimal form half away from
// zero (2.5 shows as 3 and 2.25 with one place as 2.3, as spreadsheets do, where binary
// rounding would give 2 and 2.2).
std::string toFixed(double value, int decimals) {
  // The sign is dropped here, so any minus sign is left for the caller to write.
  value = std::fabs(value);
  char buf[64];
  // Fourteen digits after the point give 15 significant digits; for example, 2.5 becomes
  // 2.50000000000000e+00.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t mark = text.find('e');
  // Takes the point and the 14 fraction digits. Overwriting the point below leaves all 15 digits
  // in a row, such as 250000000000000 for 2.5.
  std::string digits(text.substr(1, mark - 1));
  digits[0] = text[0];  // drop the point after the first digit
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a + after the e is skipped.
  std::from_chars(text.data() + mark + 1 + (text[mark + 1] == '+' ? 1 : 0), res.ptr, exponent);
  if (value == 0) exponent = 0;
  // digits d1 d2 ... stand for d1.d2... x 10^exponent; keep `keep` of them.
  long long keep = exponent + 1LL + decimals;
  // Every kept place lies above the first digit (0.0004 with two decimals gives keep -1), so the
  // value rounds to zero.
  if (keep < 0)
    return decimals > 0 ? std::string("0.").append(static_cast<size_t>(decimals), '0') : "0";
  // Rounds half up on the first dropped digit of the 15-digit form. With keep 0 the first digit
  // itself decides: 0.006 with two decimals has exponent -3, rounds up to digits 1 with exponent
  // -2, and ends as 0.01.
  if (keep < static_cast<long long>(digits.size())) {
    const bool up = digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(keep));
    if (up) {
      size_t i = digits.size();
      while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
      // Every kept digit was 9, so the carry adds a digit in front: 9.96 with one decimal becomes
      // digits 100 with exponent 1, shown as 10.0.
      if (i == 0) {
        digits.insert(digits.begin(), '1');
        ++exponent;
        ++keep;
      } else {
        ++digits[i - 1];
      }
    }
  }
  // Pads with zeros when more places are asked for than the 15 digits provide.
  digits.resize(static_cast<size_t>(keep), '0');
  // When intCount is zero or less the value is below 1, and -intCount zeros go between the point
  // and the digits: 0.01 has exponent -2 and intCount -1, so its fraction is 0 then 1.
  const long long intCount = exponent + 1;
  std::string intPart = intCount > 0 ? digits.substr(0, static_cast<size_t>(intCount)) : "";
  std::string fracPart = intCount > 0 ? digits.substr(static_cast<size_t>(intCount))
                                      : std::string(static_cast<size_t>(-intCount), '0') + digits;
  fracPart.resize(static_cast<size_t>(decimals), '0');
  while (intPart.size() > 1 && intPart[0] == '0') intPart.erase(0, 1);
  // Values below 1 have an empty integer part at this point and get a single 0.
  if (intPart.empty()) intPart.assign(1, '0');
  if (decimals > 0) intPart.append(1, '.').append(fracPart);
  return intPart;
}

// Zero-pads on the left to at least width characters. Longer numbers are never cut, so
// padNumber(2024, 2) stays 2024.
std::string padNumber(long long value, size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long z, int& year, int& month, int& day) {
  // Shifts the count so that day 0 falls on 0000-03-01, which puts any leap day at the end of a
  // shifted year. era counts 400-year cycles of 146097 days, and the floor division for negatives
  // keeps doe in 0..146096.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  // Year of the era from day of the era, correcting for the 4-, 100- and 400-year leap rules; doy
  // is then the day within a year that starts in March.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11). For z = 0 the steps give doe 135080, yoe
  // 369, doy 306 and mp 10, which is 1970-01-01.
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next civil year, because the shifted year began in March.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// What a digit placeholder shows when it has no digit: 0 a zero, ? a blank, # nothing.
std::string emptyPlaceholder(char kind) {
  return kind == '#' ? std::string() : std::string(1, kind == '0' ? '0' : ' ');
}

// True for an optional minus followed by at least one ASCII digit and nothing else, at most 40
// characters in all. Empty text and a lone minus fail.
bool isIntegerLiteral(std::string_view raw) {
  size_t i = (!raw.empty() && raw[0] == '-') ? 1 : 0;
  if (i == raw.size() || raw.size() > 40) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Any id not listed, 23 to 36 among them, gives an empty view, which the NumberFormat constructor
// treats as General.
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

// Text for the General code. A raw cell text that is an integer literal is used as written, minus
// leading zeros, so integers beyond double precision keep every digit: -007 gives -7 and -0 gives
// 0.
std::string FormatGeneral(double value, std::string_view raw) {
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
  // Whole numbers below 10^15 go through toFixed with no decimals, which keeps them out of the
  // exponent form that to_chars would pick when it is shorter.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return toFixed(value, 0);
  }
  char buf[64];
  // Other values print in the shortest form that reads back as the 15-digit rounded value, fixed
  // or scientific; 1e20 shows as 1E+20 once the e is upper-cased.
  auto res = std::to_chars(buf, buf + sizeof buf, roundTo15Digits(value));
  std::string text(buf, res.ptr);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return text;
}

// Decodes each _xHHHH_ (exactly four hex digits and a closing underscore) into one to three UTF-8
// bytes, since the code is below 0x10000: _x00E9_ becomes 0xC3 0xA9. Any other text, a malformed
// escape included, is copied one byte at a time.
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

// An empty code, General in any case, or @ alone formats every value as General and leaves
// sections_ empty.
NumberFormat::NumberFormat(std::string_view code) {
  if (code.empty() || (code.size() == 7 && startsWithNoCase(code, "General")) || code == "@") {
    general_ = true;
    return;
  }
  // Split into sections at semicolons outside quotes, escapes and brackets.
  size_t start = 0;
  bool quoted = false;
  // The loop runs one past the end so the last section is parsed without a closing semicolon, and
  // it stops as soon as a section fails. An empty section, as in 0;;0, is still parsed and kept.
  for (size_t i = 0; i <= code.size() && valid_; ++i) {
    if (i < code.size()) {
      const char c = code[i];
      // The quote toggles the state before anything else, so a semicolon inside a quoted text
      // stays part of its section.
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      // A backslash, underscore or star swallows the next character, so a semicolon right after
      // one never splits the code.
      if (c == '\\' || c == '_' || c == '*') {
        ++i;
        continue;
      }
      // An unclosed bracket invalidates the whole format at once.
      if (c == '[') {
        const size_t close = code.find(']', i);
        if (close == std::string_view::npos) {
          valid_ = false;
          return;
        }
        i = close;
        continue;
      }
      if (c != ';') continue;
    }
    Section section;
    if (!parseSection(code.substr(start, i - start), section)) valid_ = false;
    sections_.push_back(std::move(section));
    start = i + 1;
  }
  // An unclosed quote leaves the format invalid, and Format then returns false for every value.
  if (quoted) valid_ = false;
}

// Turns one section into tokens and fills its flags, returning false for anything it cannot
// render. The literal helper merges adjacent literal text into one token. The branches are tried
// in order, so General, AM/PM, A/P and E+ are matched before single characters fall through to
// literals.
bool NumberFormat::parseSection(std::string_view code, Section& section) {
  auto& tokens = section.tokens;
  auto literal = [&tokens](std::string_view text) {
    if (!tokens.empty() && tokens.back().kind == Kind::kLiteral) {
      tokens.back().text += text;
    } else {
      tokens.push_back({Kind::kLiteral, std::string(text)});
    }
  };
  int placeholders = 0;
  bool inFraction = false;
  bool inExponent = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const char lc = lower(c);
    // Decides at a comma whether it groups thousands or scales by 1000.
    const bool digitNext =
        i + 1 < code.size() && (code[i + 1] == '0' || code[i + 1] == '#' || code[i + 1] == '?');
    if (c == '"') {
      const size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      literal(code.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\' || c == '_') {
      // A backslash adds the next character as text, and an underscore adds one space in place of
      // the next character. At the very end of a section either adds nothing.
      if (++i < code.size()) literal(c == '_' ? std::string_view(" ") : code.substr(i, 1));
    } else if (c == '*') {
      ++i;  // a fill character only pads the cell to its width
    } else if (c == '[') {
      const size_t close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      const std::string_view inner = code.substr(i + 1, close - i - 1);
      i = close;
      if (inner.empty()) return false;
      const char first = lower(inner[0]);
      if (first == '$') {
        // Keeps the text between the $ and the first hyphen, so [$USD-409] adds USD and [$kr] adds
        // kr.
        literal(inner.substr(
            1, inner.find('-') == std::string_view::npos ? inner.size() : inner.find('-') - 1));
      } else if (first == '<' || first == '>' || first == '=') {
        // The operator is two characters when its second is = or >, as in >= or <>. Everything
        // after it must parse in full as a number, so [>=100] sets >= and 100, while [>abc] fails
        // the section.
        const size_t opLength = (inner.size() > 1 && (inner[1] == '=' || inner[1] == '>')) ? 2 : 1;
        section.conditionOp = std::string(inner.substr(0, opLength));
        const auto number = inner.substr(opLength);
        if (std::from_chars(number.data(), number.data() + number.size(), section.conditionValue)
                .ptr != number.data() + number.size()) {
          return false;
        }
        section.hasCondition = true;
      } else if ((first == 'h' || first == 'm' || first == 's') &&
                 inner.find_first_not_of(std::string{inner[0], static_cast<char>(first)}) ==
                     std::string_view::npos) {
        // [h], [mm] or [ss], in either case, becomes an elapsed token of that many lowercase
        // letters. formatDate shows the total hours, minutes or seconds for it rather than a
        // time-of-day part.
        tokens.push_back({Kind::kElapsed, std::string(inner.size(), first)});
        section.isDate = true;
      } else if (!startsWithNoCase(inner, "color") && !startsWithNoCase(inner, "red") &&
                 !startsWithNoCase(inner, "black") && !startsWithNoCase(inner, "blue") &&
                 !startsWithNoCase(inner, "cyan") && !startsWithNoCase(inner, "green") &&
                 !startsWithNoCase(inner, "magenta") && !startsWithNoCase(inner, "white") &&
                 !startsWithNoCase(inner, "yellow")) {
        // Only color names are accepted, matched as prefixes so [Color10] passes, and they are
        // otherwise ignored. Any other bracket fails the section.
        return false;
      }
    } else if (startsWithNoCase(code.substr(i), "General")) {
      tokens.push_back({Kind::kGeneral, {}});
      i += 6;
    } else if (c == '@') {
      tokens.push_back({Kind::kGeneral, {}});
    } else if (startsWithNoCase(code.substr(i), "AM/PM")) {
      // Keeps the marker as written so formatDate can match its case. AM/PM and A/P do not by
      // themselves mark a section as a date.
      tokens.push_back({Kind::kAmPm, std::string(code.substr(i, 5))});
      i += 4;
    } else if (startsWithNoCase(code.substr(i), "A/P")) {
      tokens.push_back({Kind::kAmPm, std::string(code.substr(i, 3))});
      i += 2;
    } else if (c == '0' || c == '#' || c == '?') {
      // Counts integer, fraction and exponent placeholders alike.
      if (++placeholders > kMaxPlaceholders) return false;
      tokens.push_back({Kind::kDigit, std::string(1, c)});
    } else if (c == '.' && section.isDate && i + 1 < code.size() && code[i + 1] == '0') {
      size_t end = i + 1;
      while (end < code.size() && code[end] == '0') ++end;
      // Sub-second digits: the run of zeros after the point, capped at three, becomes a token such
      // as .000. This happens only once a date part has set isDate, so s.00 works but .00s does
      // not.
      std::string fraction(std::min<size_t>(end - i - 1, 3) + 1, '0');
      fraction[0] = '.';
      tokens.push_back({Kind::kDate, std::move(fraction)});
      i = end - 1;
    } else if (c == '.' && !section.isDate && !inFraction && !inExponent) {
      // Only the first point is the decimal point; later ones, and any after the exponent, fall
      // through to literal text.
      tokens.push_back({Kind::kPoint, "."});
      inFraction = true;
    } else if (c == ',' && !tokens.empty() && tokens.back().kind == Kind::kDigit) {
      // A comma right after a placeholder groups thousands when another placeholder follows
      // (#,##0). Otherwise it divides by 1000, so 0,, divides by a million, because a comma adds
      // no token.
      if (digitNext) {
        section.thousands = true;
      } else {
        ++section.scaleCommas;
      }
    } else if (c == '%') {
      literal("%");
      // Each % multiplies the value by 100 in formatNumber and also appears as text where it
      // stands.
      ++section.percent;
    } else if (lc == 'e' && !section.isDate && i + 1 < code.size() &&
               (code[i + 1] == '+' || code[i + 1] == '-')) {
      // Keeps the sign character of E+ or E- for formatNumber, which counts the placeholders after
      // it as exponent digits.
      tokens.push_back({Kind::kExponent, std::string(1, code[i + 1])});
      inExponent = true;
      ++i;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      size_t end = i;
      while (end < code.size() && lower(code[end]) == lc) ++end;
      // A run of one letter in any case becomes one lowercase token whose length picks the form
      // shown, as with d, dd, ddd and dddd.
      tokens.push_back({Kind::kDate, std::string(end - i, lc)});
      section.isDate = true;
      i = end - 1;
    } else if (c == '/' && !section.isDate && !tokens.empty() &&
               tokens.back().kind == Kind::kDigit) {
      return false;  // fractions are not rendered; the stored value is shown instead
    } else {
      literal(code.substr(i, 1));
    }
  }
  // A one- or two-letter m is minutes right after hours or right before seconds.
  const Token* previous = nullptr;
  for (size_t i = 0; i < tokens.size(); ++i) {
    Token& token = tokens[i];
    if (token.kind != Kind::kDate && token.kind != Kind::kElapsed) continue;
    if (token.kind == Kind::kDate && token.text[0] == 'm' && token.text.size() <= 2) {
      // Only the nearest date or elapsed token on either side counts. In h:mm and mm:ss the m
      // becomes n for minutes, while in mm-dd-yy it stays a month. An elapsed [h] counts as hours,
      // so [h]:mm shows minutes.
      bool minutes = previous && previous->text[0] == 'h';
      for (size_t j = i + 1; j < tokens.size() && !minutes; ++j) {
        if (tokens[j].kind != Kind::kDate && tokens[j].kind != Kind::kElapsed) continue;
        minutes = tokens[j].text[0] == 's';
        break;
      }
      if (minutes) token.text.assign(token.text.size(), 'n');
    }
    previous = &token;
  }
  // A date section cannot also hold digit placeholders or an exponent, because formatDate renders
  // neither, so such a section fails.
  if (section.isDate) {
    for (const Token& token : tokens) {
      if (token.kind == Kind::kDigit || token.kind == Kind::kExponent) return false;
    }
  }
  return true;
}

// Clears out, then picks a section and renders into it. False means the value could not be
// rendered: an invalid code, a non-finite value, no matching conditional section, or a failing
// section, and out may then hold partial text.
bool NumberFormat::Format(double value, std::string_view raw, bool date1904,
                          std::string& out) const {
  out.clear();
  if (general_) {
    out = FormatGeneral(value, raw);
    return true;
  }
  if (!valid_ || sections_.empty() || !std::isfinite(value)) return false;
  auto holds = [value](const Section& s) {
    const double bound = s.conditionValue;
    if (s.conditionOp == "<") return value < bound;
    if (s.conditionOp == "<=") return value <= bound;
    if (s.conditionOp == ">") return value > bound;
    if (s.conditionOp == ">=") return value >= bound;
    if (s.conditionOp == "<>") return value != bound;
    return value == bound;
  };
  const Section* section = &sections_[0];
  bool keepSign = true;
  // With conditions, the first section wins if its test holds, then the second if it has no test
  // or its test holds, then the third. For [>=100]0;0.00 the value 5 uses 0.00. A negative value
  // keeps its minus sign in this mode.
  if (sections_[0].hasCondition || (sections_.size() > 1 && sections_[1].hasCondition)) {
    if (sections_[0].hasCondition && holds(sections_[0])) {
      section = &sections_[0];
    } else if (sections_.size() > 1 && (!sections_[1].hasCondition || holds(sections_[1]))) {
      section = &sections_[1];
    } else if (sections_.size() > 2) {
      section = &sections_[2];
    } else {
      return false;
    }
  } else if (value < 0 && sections_.size() > 1) {
    section = &sections_[1];
    keepSign = false;
  } else if (value == 0 && sections_.size() > 2) {
    section = &sections_[2];
  }
  // Dates receive the signed value so that formatDate can reject negatives.
  if (section->isDate) return formatDate(*section, value, date1904, out);
  const bool negative = value < 0;
  if (negative && keepSign) out.push_back('-');
  // Strips the sign from raw too, so a General token inside the section sees the same magnitude as
  // value.
  if (negative && !raw.empty() && raw[0] == '-') raw.remove_prefix(1);
  return formatNumber(*section, std::fabs(value), raw, out);
}

// Renders an absolute value through a number section in three passes: count the placeholders in
// each part, turn the scaled value into text for each slot, then walk the tokens appending text.
// After the first loop, part is 2 exactly when the section has an exponent.
bool NumberFormat::formatNumber(const Section& section, double value, std::string_view raw,
                                std::string& out) const {
  int intDigits = 0;
  int fracDigits = 0;
  int expDigits = 0;
  bool engineering = false;
  int part = 0;  // 0 integer, 1 fraction, 2 exponent
  for (const Token& token : section.tokens) {
    if (token.kind == Kind::kPoint) part = 1;
    if (token.kind == Kind::kExponent) part = 2;
    if (token.kind != Kind::kDigit) continue;
    if (part == 0) {
      ++intDigits;
      // Any # in the integer part, as in ##0.0E+0, asks for an exponent that is a multiple of the
      // integer placeholder count.
      engineering = engineering || token.text[0] == '#';
    } else if (part == 1) {
      ++fracDigits;
    } else {
      ++expDigits;
    }
  }
  // 0.0% turns 0.256 into 25.6, and 0, turns 1234567 into 1234.567 before rounding.
  for (int i = 0; i < section.percent; ++i) value *= 100;
  for (int i = 0; i < section.scaleCommas; ++i) value /= 1000;
  long long exponent = 0;
  if (part == 2 && value != 0) {
    // For ##0.0E+0, 12345 has magnitude 4, step 3 and exponent 3, giving 12.3E+3. For 0.00E+00 the
    // step is 1 and the exponent leaves one integer digit, giving 1.23E+04.
    const int step = (engineering && intDigits > 1) ? intDigits : 1;
    const long long magnitude = static_cast<long long>(std::floor(std::log10(value)));
    exponent =
        step > 1 ? static_cast<long long>(std::floor(static_cast<double>(magnitude) / step)) * step
                 : magnitude - (std::max(intDigits, 1) - 1);
    value /= std::pow(10.0, static_cast<double>(exponent));
    // 9.96 in 0.0E+0 rounds up to 10.0: move one step into the exponent instead.
    const int mantissaDigits = step > 1 ? step : std::max(intDigits, 1);
    const std::string rounded = toFixed(value, fracDigits);
    // In engineering form the same check moves 999.96 in ##0.0E+0 from 1000.0E+0 to 1.0E+3.
    if (static_cast<int>(rounded.find('.') == std::string::npos
                             ? rounded.size()
                             : rounded.find('.')) > mantissaDigits) {
      value /= std::pow(10.0, step);
      exponent += step;
    }
  }
  std::string fixed = toFixed(value, fracDigits);
  const size_t point = fixed.find('.');
  std::string intText = fixed.substr(0, point);
  const std::string fracText = point == std::string::npos ? "" : fixed.substr(point + 1);
  // A zero integer part becomes empty so # placeholders show nothing (#.00 gives .50 for 0.5),
  // while 0 placeholders put the 0 back.
  if (intText == "0") intText.clear();

  // Integer placeholders take the digits from the right; the leftmost one takes the rest.
  std::vector<std::string> intSlots(static_cast<size_t>(intDigits));
  std::vector<char> intKinds;
  std::vector<char> fracKinds;
  part = 0;
  for (const Token& token : section.tokens) {
    if (token.kind == Kind::kPoint) part = 1;
    if (token.kind == Kind::kExponent) part = 2;
    if (token.kind == Kind::kDigit && part < 2) {
      (part == 0 ? intKinds : fracKinds).push_back(token.text[0]);
    }
  }
  // Grouping puts the whole integer text, commas included, into the first slot, and the other
  // slots stay empty strings. Zeros pad it to the count of placeholders from the first one that is
  // not #, so #,##0 shows zero as 0 and 1234567 as 1,234,567.
  if (section.thousands && intDigits > 0) {
    size_t minimum = 0;
    for (size_t k = 0; k < intKinds.size(); ++k) {
      if (intKinds[k] != '#') {
        minimum = intKinds.size() - k;
        break;
      }
    }
    if (intText.size() < minimum) intText.insert(0, minimum - intText.size(), '0');
    std::string grouped;
    for (size_t k = 0; k < intText.size(); ++k) {
      if (k > 0 && (intText.size() - k) % 3 == 0) grouped += ',';
      grouped += intText[k];
    }
    intSlots[0] = grouped;
  } else {
    std::string rest = intText;
    // Without grouping, digits fill the slots from the right and the leftmost slot takes every
    // remaining digit: 00 shows 5 as 05, and 0 shows 123 as 123. Slots past the digits show 0, a
    // space or nothing, by their placeholder.
    for (size_t k = intKinds.size(); k-- > 0;) {
      if (k == 0 && !rest.empty()) {
        intSlots[k] = rest;
      } else if (!rest.empty()) {
        intSlots[k] = rest.back();
        rest.pop_back();
      } else {
        intSlots[k] = emptyPlaceholder(intKinds[k]);
      }
    }
  }
  // Fraction placeholders take the digits from the left; trailing zeros of # and ? are dropped.
  std::vector<std::string> fracSlots(fracKinds.size());
  bool trimming = true;
  for (size_t k = fracKinds.size(); k-- > 0;) {
    const char digit = k < fracText.size() ? fracText[k] : '0';
    if (trimming && digit == '0' && fracKinds[k] != '0') {
      fracSlots[k] = emptyPlaceholder(fracKinds[k]);
    } else {
      trimming = false;
      fracSlots[k] = std::string(1, digit);
    }
  }

  size_t intAt = 0;
  size_t fracAt = 0;
  part = 0;
  for (const Token& token : section.tokens) {
    switch (token.kind) {
      case Kind::kLiteral:
        out += token.text;
        break;
      case Kind::kPoint:
        out += '.';
        part = 1;
        break;
      case Kind::kGeneral:
        // General text of the value as scaled above, unless raw is an integer literal, whose text
        // then wins.
        out += FormatGeneral(value, raw);
        break;
      case Kind::kExponent: {
        part = 2;
        out += 'E';
        // 0.00E+00 shows 0.00012 as 1.20E-04. With E- a positive exponent has no sign.
        if (exponent < 0) {
          out += '-';
        } else if (token.text == "+") {
          out += '+';
        }
        out += padNumber(exponent < 0 ? -exponent : exponent, static_cast<size_t>(expDigits));
        break;
      }
      case Kind::kDigit:
        // Exponent placeholders emit nothing here, because the exponent token already wrote those
        // digits.
        if (part == 0) out += intSlots[intAt++];
        if (part == 1) out += fracSlots[fracAt++];
        break;
      default:
        // Date-only kinds, such as an AM/PM marker in a section with no date letters, fail the
        // whole format.
        return false;
    }
  }
  return true;
}

// Splits the serial into whole days and a time of day, converts the days to a calendar date in the
// 1900 or 1904 system, then walks the tokens. Times are rounded to the finest sub-second unit any
// .0 token asks for, up to milliseconds.
bool NumberFormat::formatDate(const Section& section, double value, bool date1904,
                              std::string& out) const {
  if (value < 0 || value >= kMaxDateSerial) return false;
  int subDigits = 0;
  bool twelveHour = false;
  for (const Token& token : section.tokens) {
    if (token.kind == Kind::kDate && token.text[0] == '.') {
      subDigits = std::max(subDigits, static_cast<int>(token.text.size() - 1));
    }
    twelveHour = twelveHour || token.kind == Kind::kAmPm;
  }
  const long long scale = subDigits == 0 ? 1 : subDigits == 1 ? 10 : subDigits == 2 ? 100 : 1000;
  long long days = static_cast<long long>(std::floor(value));
  // ticks counts the time of day in that unit. With scale 1, 0.999999 rounds to 86400 ticks and
  // carries into the next day as 00:00:00.
  long long ticks = std::llround((value - static_cast<double>(days)) * 86400.0 * scale);
  if (ticks >= 86400 * scale) {
    ++days;
    ticks -= 86400 * scale;
  }
  const long long seconds = ticks / scale;
  const long long hour = seconds / 3600;
  const long long minute = seconds / 60 % 60;
  const long long second = seconds % 60;

  int year = 1900;
  int month = 1;
  int day = 0;              // serial 0 is shown as the day before 1900-01-01
  long long civilDays = 0;  // days since 1970-01-01, for the weekday
  if (date1904) {
    // Serial 0 is 1904-01-01, which is 24107 days before 1970-01-01.
    civilDays = days - 24107;
    civilFromDays(civilDays, year, month, day);
  } else if (days == 60) {
    month = 2, day = 29;  // the leap day 1900 never had, kept for compatibility
    // The weekday comes from civil day -25508, the day serial 61 maps to.
    civilDays = -25508;
  } else if (days > 0) {
    // Serials before 60 are shifted one day less than serials after it: serial 1 is 1900-01-01
    // (civil day -25567) and serial 61 is 1900-03-01 (civil day -25508).
    civilDays = days - (days < 60 ? 25568 : 25569);
    civilFromDays(civilDays, year, month, day);
  }
  // % keeps the sign of a negative civilDays, so 7 is added, along with the shift of 4, the index
  // of Thursday, the weekday of 1970-01-01.
  const size_t weekday = static_cast<size_t>(((civilDays % 7) + 7 + 4) % 7);

  for (const Token& token : section.tokens) {
    const size_t width = token.text.size();
    switch (token.kind) {
      case Kind::kLiteral:
        out += token.text;
        break;
      case Kind::kAmPm: {
        const bool pm = hour >= 12;
        // am/pm or a/p written in lowercase gives lowercase, and any other case gives capitals. A
        // five-character marker means AM or PM, and a shorter one means A or P.
        const bool lowerCase = token.text[0] == 'a' || token.text[0] == 'p';
        std::string mark = width == 5 ? (pm ? "PM" : "AM") : (pm ? "P" : "A");
        if (lowerCase) {
          for (char& c : mark) c = lower(c);
        }
        out += mark;
        break;
      }
      case Kind::kElapsed: {
        // Elapsed parts count from serial 0, so 1.5 in [h]:mm shows 36:00. The bracket width only
        // sets the zero padding.
        const long long total = days * 86400 + seconds;
        const long long amount = token.text[0] == 'h'   ? total / 3600
                                 : token.text[0] == 'm' ? total / 60
                                                        : total;
        out += padNumber(amount, width);
        break;
      }
      case Kind::kDate:
        switch (token.text[0]) {
          case 'y':
            // y and yy show two digits, and three or more letters show four.
            out += width <= 2 ? padNumber(year % 100, 2) : padNumber(year, 4);
            break;
          case 'm':
            // m and mm show the number, mmm the short name, mmmmm the first letter, and mmmm or
            // six letters or more the full name.
            if (width <= 2) {
              out += padNumber(month, width);
            } else {
              const std::string_view name = kMonthNames[static_cast<size_t>(month - 1)];
              out += width == 3 ? name.substr(0, 3) : width == 5 ? name.substr(0, 1) : name;
            }
            break;
          case 'd':
            // d and dd show the day of the month, ddd the short weekday, and dddd or longer the
            // full one.
            if (width <= 2) {
              out += padNumber(day, width);
            } else {
              out += width == 3 ? kDayNames[weekday].substr(0, 3) : kDayNames[weekday];
            }
            break;
          case 'h': {
            long long shown = hour;
            // An AM/PM marker anywhere in the section switches to 12-hour time, with 0 and 12 both
            // shown as 12. Widths above 2 pad to two digits only.
            if (twelveHour) shown = hour % 12 == 0 ? 12 : hour % 12;
            out += padNumber(shown, std::min<size_t>(width, 2));
            break;
          }
          case 'n':
            out += padNumber(minute, std::min<size_t>(width, 2));
            break;
          case 's':
            out += padNumber(second, std::min<size_t>(width, 2));
            break;
          case '.': {
            // The sub-second remainder is padded to the finest precision, then cut to this token's
            // own length: ss.00 with 5 ticks past the second out of 100 shows .05.
            const long long fraction = ticks % scale;
            std::string digits = padNumber(fraction, static_cast<size_t>(subDigits));
            out += '.';
            out += digits.substr(0, width - 1);
            break;
          }
          default:
            return false;
        }
        break;
      // Other kinds, such as a point or @ left in a date section, fail the render.
      default:
        return false;
    }
  }
  return true;
}

}  // namespace kavro::base
