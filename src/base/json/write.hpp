#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::base::json {

/// Bytes a text keeps as they are in its written form: printable ASCII but for the quote, the
/// backslash and "<>&", which are escaped. Shared by the writer and the answer scanner, which
/// must agree byte for byte.
inline constexpr std::array<bool, 256> kPlainTextBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

/// Appends `text` as a JSON string: quotes and backslashes escaped, control characters as
/// \n, \r, \t or \u00XX, "<", ">" and "&" as \u003c, \u003e and \u0026 (safe inside HTML),
/// U+2028 and U+2029 escaped, and bytes that are not valid UTF-8 replaced by \ufffd.
void AppendString(std::string& out, std::string_view text);

/// Appends a number in the shortest form that reads back as the same double: plain notation
/// from 1e-6 up to below 1e21, exponent notation outside ("1e-7", "1e+21").
void AppendNumber(std::string& out, double value);

/// Builds one JSON document, compact or indented. Members are written in the order the caller
/// gives them: callers that need sorted keys iterate sorted maps. Commas, colons and line
/// breaks are placed by the writer.
class Writer {
 public:
  /// `indent` blanks per level; 0 writes compactly.
  explicit Writer(int indent = 0) : indent_(indent) {}

  /// Hands the text over to `sink` whenever 64 KiB have gathered, so that a large document
  /// never sits whole in memory. The rest stays in `str()` until taken.
  void SetSink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

  Writer& BeginObject() { return open('{'); }
  Writer& EndObject() { return close('}'); }
  Writer& BeginArray() { return open('['); }
  Writer& EndArray() { return close(']'); }
  Writer& Key(std::string_view name);
  Writer& String(std::string_view text);
  Writer& Uint(std::uint64_t value);
  Writer& Int(std::int64_t value);
  Writer& Number(double value);
  /// A value that is already JSON text (an item encoded earlier), inserted as it is.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  /// Hands over the text written so far and forgets it, keeping the nesting state, so that a
  /// large document can be written out piece by piece.
  std::string take() {
    std::string text = std::move(out_);
    out_.clear();
    return text;
  }

 private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  void beforeValue();
  void newline();

  int indent_;
  std::string out_;
  // One entry per open container: whether it already holds a member.
  std::vector<bool> hasMembers_;
  bool afterKey_ = false;
  std::function<void(std::string_view)> sink_;
};

}  // namespace kavro::base::json
