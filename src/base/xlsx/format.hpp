#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::base {

/// A parsed number format code ("0.00%", "yyyy-mm-dd", "#,##0;(#,##0)", ...) that renders the
/// stored number of a cell the way a spreadsheet shows it.
class NumberFormat {
 public:
  /// Parses `code`; a code this renderer does not understand makes every `Format` call fail.
  explicit NumberFormat(std::string_view code);

  /// Renders `value`, whose stored text is `raw`, into `out`. Dates count days from 1899-12-30
  /// (with the 1900 leap-year quirk) or, when `date1904`, from 1904-01-01. Returns false when
  /// the value cannot be shown in this format (a negative date, an unsupported code); `out` is
  /// then unspecified.
  bool Format(double value, std::string_view raw, bool date1904, std::string& out) const;

  /// True for the General format (also "@" and the empty code), which FormatGeneral renders.
  bool general() const { return general_; }

 private:
  enum class Kind { kLiteral, kDigit, kPoint, kExponent, kDate, kAmPm, kElapsed, kGeneral };
  struct Token {
    Kind kind;
    std::string text;  // the literal, the digit placeholder ('0', '#', '?'), or the date code
  };
  struct Section {
    std::vector<Token> tokens;
    bool isDate = false;
    bool thousands = false;
    bool hasCondition = false;
    std::string conditionOp;
    double conditionValue = 0;
    int percent = 0;
    int scaleCommas = 0;
    // Worked out after parsing: the digit placeholders ('0', '#', '?') before and after the
    // point, the exponent's digits, and what a date section needs.
    std::string intKinds;
    std::string fracKinds;
    int expDigits = 0;
    bool hasExponent = false;
    int subSecondDigits = 0;
    bool twelveHour = false;
  };

  bool parseSection(std::string_view code, Section& section);
  bool formatNumber(const Section& section, double value, std::string_view raw,
                    std::string& out) const;
  bool formatDate(const Section& section, double value, bool date1904, std::string& out) const;

  std::vector<Section> sections_;
  bool general_ = false;
  bool valid_ = true;
};

}  // namespace kavro::base
