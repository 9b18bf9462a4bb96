#pragma once

#include <string>
#include <string_view>

namespace kavro::base {

/// The format code of a built-in number format id of a workbook's styles, or an empty view for
/// an id without a fixed meaning (those are shown as General).
std::string_view BuiltinNumberFormat(int id);

/// Renders a number in the General format: a stored integer literal exactly as stored, other
/// integral values below 10^15 in full, anything else in the shortest form that keeps 15
/// significant digits ("0.1", "1.5E+20").
std::string FormatGeneral(double value, std::string_view raw);

/// Parses the stored text of a number cell ("12", "-0.25", "1.5E+20"); false when it is not
/// a number as a whole.
bool ParseNumber(std::string_view text, double& value);

/// Appends |value| in fixed notation with `decimals` places to `out`, rounding its 15-digit
/// decimal form half away from zero, as spreadsheets do (2.5 with no places is 3).
void AppendFixed(std::string& out, double value, int decimals);

/// Appends `value` (not negative) with at least `width` digits, padded with zeros.
void AppendPadded(std::string& out, long long value, size_t width);

/// Decodes the _xHHHH_ escapes with which workbooks store control characters in strings.
void DecodeXmlEscapes(std::string& text);

}  // namespace kavro::base
