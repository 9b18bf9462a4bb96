/*
 * Turns JSON text into a form fit for string comparison, and reads item keys out of a printed
 * report by its layout. CanonicalJson parses once, and canonical then walks the value recursively
 * into compact text, using the library's own number and string writers.
 */
#include "support/json_text.hpp"

#include <sstream>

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
      // A number that carries an integer is written with to_string; any other goes through
      // AppendNumber.
      if (number.integer) return std::to_string(*number.integer);
      base::json::AppendNumber(out, number.value);
      return out;
    }
    case Kind::String: base::json::AppendString(out, value.asString()); return out;
    case Kind::Array:
      out = "[";
      for (const base::json::Value& element : value.asArray()) {
        // A size above 1 means something already follows the opening bracket, so commas fall only
        // between elements, giving [1,2] rather than [,1,2].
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

std::vector<std::string> ReportItemKeys(const std::string& report) {
  std::vector<std::string> keys;
  // An empty object is caught first, since the search below would also match its opening and then
  // read lines past it.
  if (report.find("\"items\": {}") != std::string::npos) return keys;
  const size_t start = report.find("\"items\": {");
  if (start == std::string::npos) return keys;
  // The member list ends at the first line that is a closing brace indented four spaces; the
  // opening line read first is skipped.
  const size_t end = report.find("\n    }", start);
  std::istringstream lines(report.substr(start, end - start));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    const size_t open = line.find('"');
    // Each key is the text between the first two quotes of its line, so a line reading "alpha": 3
    // gives alpha.
    keys.push_back(line.substr(open + 1, line.find('"', open + 1) - open - 1));
  }
  return keys;
}

}  // namespace kavro::testing
