#include "support/json_text.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace kavro::testing {
namespace {

std::string canonical(const base::json::Value& value) {
  using Kind = base::json::Value::Kind;
  std::string out;
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.asBool() ? "true" : "false";
    case Kind::Number: {
      const base::json::Number& number = value.asNumber();
      if (number.integer) return std::to_string(*number.integer);
      base::json::AppendNumber(out, number.value);
      return out;
    }
    case Kind::String: base::json::AppendString(out, value.asString()); return out;
    case Kind::Array:
      out = "[";
      for (const base::json::Value& element : value.asArray()) {
        if (out.size() > 1) out += ',';
        out += canonical(element);
      }
      return out + "]";
    case Kind::Object:
      out = "{";
      for (const auto& [name, member] : value.asObject()) {
        if (out.size() > 1) out += ',';
        base::json::AppendString(out, name);
        out += ':' + canonical(member);
      }
      return out + "}";
  }
  return out;
}

}  // namespace

std::string CanonicalJson(const std::string& text) {
  base::json::Value value;
  if (base::Error err = base::json::Parse(text, value)) return "not JSON: " + err.text();
  return canonical(value);
}

}  // namespace kavro::testing
