// The tree reading (a whole document parsed at once into Values) and what every reading shares.
#include "base/json/read.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include "base/json/parser.hpp"

namespace kavro::base::json {
namespace {

// Only the ASCII letters A to Z are folded, so a UTF-8 letter matches only its own exact bytes.
// Texts of different byte lengths never match.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Builds the Value recursively, element by element. Object members go through insert_or_assign, so
// of a repeated name the last one read is kept. An element whose array or object view cannot be
// taken falls through to the null Value at the end.
Value FromTree(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      Array items;
      simdjson::dom::array array;
      if (element.get(array) != simdjson::SUCCESS) break;
      for (simdjson::dom::element item : array) {
        items.push_back(FromTree(item));
      }
      return Value(std::move(items));
    }
    case Type::OBJECT: {
      Object members;
      simdjson::dom::object object;
      if (element.get(object) != simdjson::SUCCESS) break;
      for (simdjson::dom::key_value_pair field : object) {
        members.insert_or_assign(std::string(field.key), FromTree(field.value));
      }
      return Value(std::move(members));
    }
    case Type::INT64: {
      // The INT64 case is the only one that fills Number::integer, which ObjectReader::Int
      // requires.
      std::int64_t n = element.get_int64().value_unsafe();
      return Value(Number{static_cast<double>(n), n});
    }
    case Type::UINT64:
      // The parser gives UINT64 only to integers above the signed 64-bit range. They keep just the
      // double, so for example 18446744073709551615 decodes as a number without an integer.
      return Value(Number{static_cast<double>(element.get_uint64().value_unsafe()), {}});
    case Type::DOUBLE: return Value(Number{element.get_double().value_unsafe(), {}});
    case Type::STRING: return Value(std::string(element.get_string().value_unsafe()));
    case Type::BOOL: return Value(element.get_bool().value_unsafe());
    case Type::NULL_VALUE: break;
  }
  return Value();
}

Error ReadError(simdjson::error_code code) {
  return Error::Msg(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  // Reached only for a Kind outside the enumerators, e.g. one cast from an out-of-range index.
  return "value";
}

Error Parse(std::string_view text, Value& out) {
  // Reset first, so every failing return leaves `out` null.
  out = Value();
  // One parser per call: answers are decoded on several threads at once.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto code = parser.parse(text.data(), text.size()).get(root);
  // Declared outside the if so that the repaired copy outlives the second parse, which reads from
  // it.
  std::string replaced;
  // Only string and UTF-8 errors can be cured by the repair. When Repaired hands back `text`
  // itself nothing changed, and the first error stands.
  if (code == simdjson::STRING_ERROR || code == simdjson::UTF8_ERROR) {
    if (std::string_view fixed = Repaired(text, replaced); fixed.data() != text.data()) {
      code = parser.parse(fixed.data(), fixed.size()).get(root);
    }
  }
  if (code != simdjson::SUCCESS) {
    // Empty or all-blank input gets this fixed message rather than the parser's.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::Msg("unexpected end of JSON input");
    }
    return Error::Msg(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
  }
  // Converted while `parser` is alive, since `root` refers to the parser's own memory.
  out = FromTree(root);
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

}  // namespace kavro::base::json
