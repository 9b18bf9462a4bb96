#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::base {

/// Quotes a text the way Go's %q does: double quotes, backslash escapes for quotes, backslashes
/// and control characters, \xNN for bytes that are not valid UTF-8, and \u/\U for runes that
/// are not printable. Printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

/// Removes leading and trailing Unicode white space (ASCII blanks and controls \t\n\v\f\r,
/// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view text);

/// Joins the parts with the separator between them.
std::string Join(const std::vector<std::string>& parts, std::string_view separator);

/// Decodes one UTF-8 rune at the front of `text`. Returns the rune and sets `length` to the
/// bytes it took; an invalid or truncated sequence gives -1 with `length` 1.
int DecodeRune(std::string_view text, size_t& length);

/// A word of a command line as a POSIX shell reads it back: as it is when it holds only
/// letters, digits and `_-./:=@%+,`, else in single quotes.
std::string ShellWord(std::string_view word);

/// The value of a hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(char c);

}  // namespace kavro::base
