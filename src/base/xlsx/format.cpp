/*
 * Parses a spreadsheet number format code once into sections of tokens, then renders doubles with
 * it on each Format call. The constructor splits the code at semicolons that are not quoted,
 * escaped or bracketed, and passes each piece to parseSection. parseSection tokenizes the piece,
 * decides whether each one- or two-letter m means month or minutes, and precomputes the layout
 * that rendering needs. Format picks a section by its condition, or else by sign and zero, then
 * hands it to formatDate when the section has date codes and to formatNumber otherwise. Any parse
 * failure clears valid_, and from then on every Format call returns false.
 */
#include "base/xlsx/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/xlsx/number.hpp"

namespace kavro::base {

namespace {

// A format code with more placeholders than this is not a real one; refusing it keeps the
// rendering buffers small.
constexpr int kMaxPlaceholders = 64;
// The last serial number a spreadsheet shows as a date (9999-12-31).
constexpr double kMaxDateSerial = 2958466;

// Indexed by month - 1; a width of 3 shows the first three letters and a width of 5 only the
// initial.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Indexed by weekday with 0 for Sunday, matching the weekday index that formatDate computes.
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Lowercases only ASCII letters; every other byte, including UTF-8 sequences, passes through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a prefix is tested, so "Redder" also matches "red"; callers that need an exact word check
// the length themselves.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long z, int& year, int& month, int& day) {
  // Worked example: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which yields day 1,
  // month 1 and year 1970.
  z += 719468;
  // For negative z, subtracting before the division makes the integer division round down instead
  // of toward zero.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Since month is mp + 3 for mp below 10, mp counts months from March; January and February (mp
  // 10 and 11) therefore belong to the following year.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

NumberFormat::NumberFormat(std::string_view code) {
  // Only a whole code counts as General here; "General" inside a longer code becomes a kGeneral
  // token in parseSection.
  if (code.empty() || (code.size() == 7 && startsWithNoCase(code, "General")) || code == "@") {
    general_ = true;
    return;
  }
  // Split into sections at semicolons outside quotes, escapes and brackets.
  size_t start = 0;
  bool quoted = false;
  // The loop runs to i == code.size() so that the text after the last semicolon (or the whole code
  // if there is none) also forms a section.
  for (size_t i = 0; i <= code.size() && valid_; ++i) {
    if (i < code.size()) {
      const char c = code[i];
      // The quote character toggles the state before the check, so nothing between a pair of
      // quotes can split the code.
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      // Skipping the next character keeps an escaped, padded or fill ";" from ending the section.
      if (c == '\\' || c == '_' || c == '*') {
        ++i;
        continue;
      }
      // Conditions such as "[<0]" are skipped whole; an unclosed bracket makes the entire code
      // invalid at once.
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
    // A section that fails to parse is still stored, but clearing valid_ ends the loop and every
    // later Format call fails.
    if (!parseSection(code.substr(start, i - start), section)) valid_ = false;
    sections_.push_back(std::move(section));
    // For example, "0;(0)" gives the sections "0" and "(0)". A trailing ";" adds an empty section
    // with no tokens, so "0;" shows negative values as empty text.
    start = i + 1;
  }
  // An unbalanced quote invalidates the code even when every section parsed.
  if (quoted) valid_ = false;
}

bool NumberFormat::parseSection(std::string_view code, Section& section) {
  auto& tokens = section.tokens;
  // Adjacent literal texts merge into one token, so "\(" followed by "$" is stored as a single
  // "($" literal.
  auto literal = [&tokens](std::string_view text) {
    if (!tokens.empty() && tokens.back().kind == Kind::kLiteral) {
      tokens.back().text += text;
    } else {
      tokens.push_back({Kind::kLiteral, std::string(text)});
    }
  };
  int placeholders = 0;
  // After one point, or once inside an exponent, another "." falls through to a literal.
  bool inFraction = false;
  bool inExponent = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const char lc = lower(c);
    // A comma directly followed by a placeholder is a thousands separator; otherwise the comma
    // scales the value down by 1000.
    const bool digitNext =
        i + 1 < code.size() && (code[i + 1] == '0' || code[i + 1] == '#' || code[i + 1] == '?');
    if (c == '"') {
      const size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      // The text between the quotes becomes a literal; an unclosed quote fails the section.
      literal(code.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\' || c == '_') {
      // "\x" emits x itself, while "_x" emits one blank in place of x's width. A lone trailing
      // backslash or underscore emits nothing.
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
      // Currency tags keep the text between "$" and the first "-", so "[$abc-1]" adds the literal
      // "abc"; with no "-", the rest of the tag is kept.
      if (first == '$') {
        literal(inner.substr(
            1, inner.find('-') == std::string_view::npos ? inner.size() : inner.find('-') - 1));
      } else if (first == '<' || first == '>' || first == '=') {
        // "<=", ">=", "<>" and the like take two characters. "[>=100]" gives op ">=" and value
        // 100; the number has to use up all remaining text, or the section fails.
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
        tokens.push_back({Kind::kElapsed, std::string(inner.size(), first)});
        section.isDate = true;
      } else if (!startsWithNoCase(inner, "color") && !startsWithNoCase(inner, "red") &&
                 !startsWithNoCase(inner, "black") && !startsWithNoCase(inner, "blue") &&
                 !startsWithNoCase(inner, "cyan") && !startsWithNoCase(inner, "green") &&
                 !startsWithNoCase(inner, "magenta") && !startsWithNoCase(inner, "white") &&
                 !startsWithNoCase(inner, "yellow")) {
        return false;
      }
    } else if (startsWithNoCase(code.substr(i), "General")) {
      tokens.push_back({Kind::kGeneral, {}});
      // Together with the loop's ++i, this steps over all seven letters of "General".
      i += 6;
    } else if (c == '@') {
      tokens.push_back({Kind::kGeneral, {}});
    } else if (startsWithNoCase(code.substr(i), "AM/PM")) {
      // The original case is kept so that formatDate can render lowercase marks for "am/pm" or
      // "a/p".
      tokens.push_back({Kind::kAmPm, std::string(code.substr(i, 5))});
      i += 4;
    } else if (startsWithNoCase(code.substr(i), "A/P")) {
      tokens.push_back({Kind::kAmPm, std::string(code.substr(i, 3))});
      i += 2;
    } else if (c == '0' || c == '#' || c == '?') {
      if (++placeholders > kMaxPlaceholders) return false;
      tokens.push_back({Kind::kDigit, std::string(1, c)});
    } else if (c == '.' && section.isDate && i + 1 < code.size() && code[i + 1] == '0') {
      size_t end = i + 1;
      while (end < code.size() && code[end] == '0') ++end;
      std::string fraction(std::min<size_t>(end - i - 1, 3) + 1, '0');
      fraction[0] = '.';
      tokens.push_back({Kind::kDate, std::move(fraction)});
      i = end - 1;
    } else if (c == '.' && !section.isDate && !inFraction && !inExponent) {
      tokens.push_back({Kind::kPoint, "."});
      inFraction = true;
    } else if (c == ',' && !tokens.empty() && tokens.back().kind == Kind::kDigit) {
      if (digitNext) {
        section.thousands = true;
      } else {
        ++section.scaleCommas;
      }
    } else if (c == '%') {
      // Each "%" is shown and also multiplies the value by 100 in formatNumber.
      literal("%");
      ++section.percent;
    } else if (lc == 'e' && !section.isDate && i + 1 < code.size() &&
               (code[i + 1] == '+' || code[i + 1] == '-')) {
      // The token keeps the sign character so that rendering knows whether to show "+" for a
      // positive exponent. An "e" without a sign stays a literal.
      tokens.push_back({Kind::kExponent, std::string(1, code[i + 1])});
      inExponent = true;
      ++i;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      size_t end = i;
      while (end < code.size() && lower(code[end]) == lc) ++end;
      // A run of one letter, in any case, becomes one lowercase token, so "YYYY" is stored as
      // "yyyy".
      tokens.push_back({Kind::kDate, std::string(end - i, lc)});
      section.isDate = true;
      i = end - 1;
    } else if (c == '/' && !section.isDate && !tokens.empty() &&
               tokens.back().kind == Kind::kDigit) {
      // Fraction codes such as "# ?/?" refuse the whole code, so Format returns false for them. In
      // date sections "/" stays a literal.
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
      // Only date and elapsed tokens set previous, so the ":" in "h:mm" does not hide the hour;
      // the inner loop looks at the next date token only.
      bool minutes = previous && previous->text[0] == 'h';
      for (size_t j = i + 1; j < tokens.size() && !minutes; ++j) {
        if (tokens[j].kind != Kind::kDate && tokens[j].kind != Kind::kElapsed) continue;
        minutes = tokens[j].text[0] == 's';
        break;
      }
      // "h:mm" and "mm:ss" turn m into minutes ("n"), while "yyyy-mm-dd" keeps months. Three or
      // more m's are always month names.
      if (minutes) token.text.assign(token.text.size(), 'n');
    }
    previous = &token;
  }
  // The layout that rendering needs, worked out once per format.
  int part = 0;  // 0 integer, 1 fraction, 2 exponent
  for (const Token& token : tokens) {
    // This runs after the whole section was read, so a digit placeholder before a later date code
    // also fails, as in "0 yy".
    if (section.isDate && (token.kind == Kind::kDigit || token.kind == Kind::kExponent)) {
      return false;
    }
    if (token.kind == Kind::kPoint) part = 1;
    if (token.kind == Kind::kExponent) part = 2;
    if (token.kind == Kind::kAmPm) section.twelveHour = true;
    // Several fraction tokens share one tick scale, sized by the widest of them.
    if (token.kind == Kind::kDate && token.text[0] == '.') {
      section.subSecondDigits =
          std::max(section.subSecondDigits, static_cast<int>(token.text.size() - 1));
    }
    if (token.kind != Kind::kDigit) continue;
    // For "#,##0.00E+00", intKinds is "###0", fracKinds is "00" and expDigits is 2.
    if (part == 0) section.intKinds += token.text[0];
    if (part == 1) section.fracKinds += token.text[0];
    if (part == 2) ++section.expDigits;
  }
  section.hasExponent = part == 2;
  return true;
}

bool NumberFormat::Format(double value, std::string_view raw, bool date1904,
                          std::string& out) const {
  out.clear();
  if (general_) {
    out = FormatGeneral(value, raw);
    return true;
  }
  if (!valid_ || sections_.empty() || !std::isfinite(value)) return false;
  // An operator not listed here, such as "=", is treated as equality.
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
  // With conditions, the first section is used if its condition holds; else the second if it has
  // no condition or its condition holds; else the third. With only two sections and no match, the
  // render fails. The sign is kept, so "[<0]0" renders -5 as "-5".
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
    // An unconditional negative section shows the magnitude without a minus, so "0;(0)" renders -5
    // as "(5)".
    section = &sections_[1];
    keepSign = false;
  } else if (value == 0 && sections_.size() > 2) {
    section = &sections_[2];
  }
  // Date sections get the signed value, so formatDate can refuse negative values itself.
  if (section->isDate) return formatDate(*section, value, date1904, out);
  const bool negative = value < 0;
  if (negative && keepSign) out.push_back('-');
  // Removing the stored minus lets a General token inside the section show the magnitude, just as
  // formatNumber does.
  if (negative && !raw.empty() && raw[0] == '-') raw.remove_prefix(1);
  return formatNumber(*section, std::fabs(value), raw, out);
}

namespace {

// What a digit placeholder shows when it has no digit: 0 a zero, ? a blank, # nothing.
void appendEmpty(std::string& out, char kind) {
  if (kind != '#') out += kind == '0' ? '0' : ' ';
}

}  // namespace

bool NumberFormat::formatNumber(const Section& section, double value, std::string_view raw,
                                std::string& out) const {
  // Scaling comes before the exponent: "0.0%" of 0.125 works on 12.5, and "0," of 12345 works on
  // 12.345.
  for (int i = 0; i < section.percent; ++i) value *= 100;
  for (int i = 0; i < section.scaleCommas; ++i) value /= 1000;
  const auto intCount = static_cast<int>(section.intKinds.size());
  const auto fracCount = static_cast<int>(section.fracKinds.size());
  long long exponent = 0;
  if (section.hasExponent && value != 0) {
    // Engineering notation, as in "##0.0E+0", keeps the exponent a multiple of the integer
    // placeholder count: 12345 gives magnitude 4 and exponent 3, rendered "12.3E+3". Otherwise the
    // exponent leaves intCount digits before the point, so "0.00E+00" of 12345 gives "1.23E+04".
    const bool engineering = intCount > 1 && section.intKinds.find('#') != std::string::npos;
    const int step = engineering ? intCount : 1;
    const auto magnitude = static_cast<long long>(std::floor(std::log10(value)));
    exponent =
        engineering
            ? static_cast<long long>(std::floor(static_cast<double>(magnitude) / step)) * step
            : magnitude - (std::max(intCount, 1) - 1);
    value /= std::pow(10.0, static_cast<double>(exponent));
    // 9.96 in 0.0E+0 rounds up to 10.0: move one step into the exponent instead.
    std::string rounded;
    AppendFixed(rounded, value, fracCount);
    if (static_cast<int>(std::min(rounded.find('.'), rounded.size())) >
        (engineering ? step : std::max(intCount, 1))) {
      value /= std::pow(10.0, step);
      exponent += step;
    }
  }
  std::string fixed;
  AppendFixed(fixed, value, fracCount);
  const size_t point = std::min(fixed.find('.'), fixed.size());
  std::string_view intText(fixed.data(), point);
  const std::string_view fracText =
      point < fixed.size() ? std::string_view(fixed).substr(point + 1) : std::string_view();
  // A zero integer part becomes empty, so "#.00" of 0.5 shows ".50" while "0.00" shows "0.50",
  // because a "0" placeholder shows a zero.
  if (intText == "0") intText = {};

  std::string grouped;
  // Grouped text is built once and written in full at the first integer placeholder. It is padded
  // to the required placeholders (from the first non-"#" onward), so "#,##0" renders 0 as "0" and
  // 1234567 as "1,234,567".
  if (section.thousands) {
    const size_t firstRequired = section.intKinds.find_first_not_of('#');
    const size_t minimum =
        firstRequired == std::string::npos ? 0 : section.intKinds.size() - firstRequired;
    std::string padded(intText.size() < minimum ? minimum - intText.size() : 0, '0');
    padded += intText;
    for (size_t k = 0; k < padded.size(); ++k) {
      if (k > 0 && (padded.size() - k) % 3 == 0) grouped += ',';
      grouped += padded[k];
    }
  }
  // Fraction placeholders past the last significant digit drop their zeros (# and ?).
  int fracShown = 0;
  for (int k = fracCount; k > 0; --k) {
    const auto at = static_cast<size_t>(k - 1);
    // For "0.0#" and 1.5 the fraction text is "50": position 2 is a zero under "#", so fracShown
    // is 1 and the result is "1.5".
    if ((at < fracText.size() && fracText[at] != '0') || section.fracKinds[at] == '0') {
      fracShown = k;
      break;
    }
  }

  // Integer placeholders take the digits from the right; the leftmost one takes the rest.
  const auto digits = static_cast<long long>(intText.size());
  int intAt = 0;
  int fracAt = 0;
  int part = 0;
  for (const Token& token : section.tokens) {
    switch (token.kind) {
      case Kind::kLiteral: out += token.text; break;
      case Kind::kPoint:
        out += '.';
        part = 1;
        break;
      // Here the value has already been scaled by percent, scale commas or exponent.
      case Kind::kGeneral: out += FormatGeneral(value, raw); break;
      case Kind::kExponent:
        part = 2;
        out += 'E';
        // A minus appears for every negative exponent, but a plus only for "E+": 0.00123 in
        // "0.00E+00" gives "1.23E-03".
        if (exponent < 0) {
          out += '-';
        } else if (token.text == "+") {
          out += '+';
        }
        AppendPadded(out, exponent < 0 ? -exponent : exponent,
                     static_cast<size_t>(section.expDigits));
        break;
      case Kind::kDigit:
        if (part == 0) {
          const int k = intAt++;
          // The rightmost placeholder takes the last digit. "00" of 1234 gives the first
          // placeholder at = 2, so it writes "123", and the second writes "4". "000" of 5 gives
          // "005".
          const long long at = digits - (intCount - k);  // this placeholder's digit
          if (section.thousands) {
            if (k == 0) out += grouped;
          } else if (k == 0 && at >= 0) {
            out.append(intText.substr(0, static_cast<size_t>(at + 1)));
          } else if (at >= 0) {
            out += intText[static_cast<size_t>(at)];
          } else {
            appendEmpty(out, section.intKinds[static_cast<size_t>(k)]);
          }
        } else if (part == 1) {
          const int k = fracAt++;
          if (k < fracShown) {
            out +=
                static_cast<size_t>(k) < fracText.size() ? fracText[static_cast<size_t>(k)] : '0';
          } else {
            appendEmpty(out, section.fracKinds[static_cast<size_t>(k)]);
          }
        }
        // Placeholders after the exponent write nothing here; the exponent token already padded
        // its digits to expDigits.
        break;
      // Only an AM/PM mark in a section without date codes reaches this, and it fails the render.
      default: return false;
    }
  }
  return true;
}

bool NumberFormat::formatDate(const Section& section, double value, bool date1904,
                              std::string& out) const {
  // Serial values outside 0 up to 9999-12-31 cannot be shown as dates.
  if (value < 0 || value >= kMaxDateSerial) return false;
  const int subDigits = section.subSecondDigits;
  const bool twelveHour = section.twelveHour;
  const long long scale = subDigits == 0 ? 1 : subDigits == 1 ? 10 : subDigits == 2 ? 100 : 1000;
  long long days = static_cast<long long>(std::floor(value));
  // Ticks are units of 1/scale seconds, rounded to the precision shown. For example, 0.9999999
  // with no fraction token rounds to 86400 seconds and rolls over to 00:00:00 of the next day.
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
  // With these defaults, serial values below 1 in the 1900 system show as year 1900, month 1, day
  // 0.
  int day = 0;              // serial 0 is shown as the day before 1900-01-01
  long long civilDays = 0;  // days since 1970-01-01, for the weekday
  if (date1904) {
    civilDays = days - 24107;
    civilFromDays(civilDays, year, month, day);
  } else if (days == 60) {
    month = 2, day = 29;  // the leap day 1900 never had, kept for compatibility
    civilDays = -25508;
  } else if (days > 0) {
    // Serial values below 60 use an offset one smaller because the fake leap day is not in the
    // civil calendar. Serial 25569 gives civilDays 0, which is 1970-01-01.
    civilDays = days - (days < 60 ? 25568 : 25569);
    civilFromDays(civilDays, year, month, day);
  }
  // Adding 7 keeps the remainder non-negative for dates before 1970; civilDays 0 gives index 4,
  // which is "Thursday".
  const size_t weekday = static_cast<size_t>(((civilDays % 7) + 7 + 4) % 7);

  for (const Token& token : section.tokens) {
    const size_t width = token.text.size();
    switch (token.kind) {
      case Kind::kLiteral: out += token.text; break;
      case Kind::kAmPm: {
        const bool pm = hour >= 12;
        const bool lowerCase = token.text[0] == 'a' || token.text[0] == 'p';
        // A width of 5 means "AM/PM" and gives two letters; "A/P" gives one. Lowercase follows the
        // case of the format's first letter.
        std::string mark = width == 5 ? (pm ? "PM" : "AM") : (pm ? "P" : "A");
        if (lowerCase) {
          for (char& c : mark) c = lower(c);
        }
        out += mark;
        break;
      }
      case Kind::kElapsed: {
        // Elapsed codes count the whole span, so 1.5 in "[h]:mm" gives 36 hours and 0 minutes,
        // shown as "36:00".
        const long long total = days * 86400 + seconds;
        const long long amount = token.text[0] == 'h'   ? total / 3600
                                 : token.text[0] == 'm' ? total / 60
                                                        : total;
        AppendPadded(out, amount, width);
        break;
      }
      case Kind::kDate:
        switch (token.text[0]) {
          // One or two y's give a two-digit year; three or more give four digits.
          case 'y': AppendPadded(out, width <= 2 ? year % 100 : year, width <= 2 ? 2 : 4); break;
          case 'm':
            if (width <= 2) {
              AppendPadded(out, month, width);
            } else {
              const std::string_view name = kMonthNames[static_cast<size_t>(month - 1)];
              // Widths 1 and 2 give the month number, 3 an abbreviation, 5 the initial, and 4 or 6
              // and more the full name.
              out += width == 3 ? name.substr(0, 3) : width == 5 ? name.substr(0, 1) : name;
            }
            break;
          case 'd':
            if (width <= 2) {
              AppendPadded(out, day, width);
            } else {
              out += width == 3 ? kDayNames[weekday].substr(0, 3) : kDayNames[weekday];
            }
            break;
          case 'h': {
            long long shown = hour;
            // In twelve-hour mode both hour 0 and hour 12 show as 12.
            if (twelveHour) shown = hour % 12 == 0 ? 12 : hour % 12;
            AppendPadded(out, shown, std::min<size_t>(width, 2));
            break;
          }
          case 'n': AppendPadded(out, minute, std::min<size_t>(width, 2)); break;
          case 's': AppendPadded(out, second, std::min<size_t>(width, 2)); break;
          case '.': {
            const long long fraction = ticks % scale;
            std::string digits;
            AppendPadded(digits, fraction, static_cast<size_t>(subDigits));
            out += '.';
            // The remainder is padded to the section's widest fraction and then cut to this
            // token's width: with scale 100 and a remainder of 7, ".00" shows ".07" and ".0" shows
            // ".0".
            out += digits.substr(0, width - 1);
            break;
          }
          default: return false;
        }
        break;
      default: return false;
    }
  }
  return true;
}

}  // namespace kavro::base
