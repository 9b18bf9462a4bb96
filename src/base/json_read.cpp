/*
 * Reads JSON text into Value trees and writes values back in a canonical form. Parse builds a
 * whole tree at once with simdjson's DOM parser. ReadObjectMembers walks a top-level object with
 * the on-demand parser instead, handing each member to a callback as an Element that can be
 * decoded into a Value, iterated as an array, or written canonically; any member the callback
 * leaves unread is canonicalized anyway. All Elements of one call share a single Canonicalizer,
 * whose per-depth scratch buffers are reused. FindField, ParseDateTime and ObjectReader pull typed
 * fields out of a parsed Object, and ObjectReader keeps only the first error.
 */
#include "base/json_read.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <deque>

#include "base/json_write.hpp"

namespace kavro::base::json {
namespace {

// Only A-Z are folded; every other byte, including non-ASCII ones, must match exactly, so "Ab"
// equals "aB" but case-folded UTF-8 letters do not.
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

// Converts a DOM element recursively. INT64 values keep their exact integer beside the double,
// while UINT64 values, which lie above the int64 range, keep only the double. A repeated object
// key keeps its last value through insert_or_assign. A failed get falls through to a null Value.
Value convert(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      Array items;
      simdjson::dom::array array;
      if (element.get(array) != simdjson::SUCCESS) break;
      for (simdjson::dom::element item : array) {
        items.push_back(convert(item));
      }
      return Value(std::move(items));
    }
    case Type::OBJECT: {
      Object members;
      simdjson::dom::object object;
      if (element.get(object) != simdjson::SUCCESS) break;
      for (simdjson::dom::key_value_pair field : object) {
        members.insert_or_assign(std::string(field.key), convert(field.value));
      }
      return Value(std::move(members));
    }
    case Type::INT64: {
      std::int64_t n = element.get_int64().value_unsafe();
      return Value(Number{static_cast<double>(n), n});
    }
    case Type::UINT64:
      return Value(Number{static_cast<double>(element.get_uint64().value_unsafe()), {}});
    case Type::DOUBLE:
      return Value(Number{element.get_double().value_unsafe(), {}});
    case Type::STRING:
      return Value(std::string(element.get_string().value_unsafe()));
    case Type::BOOL:
      return Value(element.get_bool().value_unsafe());
    case Type::NULL_VALUE:
      break;
  }
  return Value();
}

// Reads exactly `width` decimal digits at `at`.
bool digits(std::string_view text, size_t at, size_t width, int& out) {
  // Checks the bounds first, so a short text fails instead of being read past its end; e.g. "07"
  // at width 2 gives 7, and "7a" fails.
  if (at + width > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A century year is a leap year only when it is divisible by 400. The caller must keep month
  // within 1..12 because it indexes kDays.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

namespace od = simdjson::ondemand;

Error readError(simdjson::error_code code) {
  return Error::Msg(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
}

Value::Kind kindOf(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return Value::Kind::Array;
    case od::json_type::object:
      return Value::Kind::Object;
    case od::json_type::number:
      return Value::Kind::Number;
    case od::json_type::string:
      return Value::Kind::String;
    case od::json_type::boolean:
      return Value::Kind::Bool;
    case od::json_type::null:
      break;
  }
  // Null, and any type not listed, maps to Kind::Null.
  return Value::Kind::Null;
}

// The number token as written: the parser hands it over with the blanks that follow it.
std::string_view numberToken(od::value& v) {
  // Trailing blanks are cut so that isIntegerLiteral and from_chars see only the literal;
  // from_chars would otherwise stop short of the token's end.
  std::string_view raw = v.raw_json_token();
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  return raw;
}

bool isIntegerLiteral(std::string_view token) {
  // "-12" counts as an integer literal; "1.0" and "1e3" do not, even though their values are
  // whole.
  return token.find_first_of(".eE") == std::string_view::npos;
}

// Writes values in their canonical form straight from the parser's cursor. Objects are the one
// place that needs a buffer: their members must be sorted, so each member's text is gathered
// in the scratch of the object's nesting level and copied out in name order.
class Canonicalizer {
 public:
  // level is the depth used to pick an object scratch buffer, and out is the buffer of the
  // enclosing object or the caller. keyPath and key are used only by writeObject to pull out a
  // nested string member.
  simdjson::error_code write(od::value v, std::string& out, size_t level,
                             std::span<const std::string_view> keyPath, std::string* key) {
    od::json_type type;
    if (auto code = v.type().get(type)) return code;
    switch (type) {
      case od::json_type::object:
        return writeObject(v, out, level, keyPath, key);
      case od::json_type::array: {
        od::array array;
        if (auto code = v.get_array().get(array)) return code;
        out.push_back('[');
        bool first = true;
        for (auto element : array) {
          od::value item;
          if (auto code = element.get(item)) return code;
          if (!first) out.push_back(',');
          first = false;
          // Array items reuse this level: an object item fills levels_[level], which is copied out
          // before the next item clears it, so arrays need no buffer of their own.
          if (auto code = write(item, out, level, {}, nullptr)) return code;
        }
        out.push_back(']');
        return simdjson::SUCCESS;
      }
      case od::json_type::number: {
        std::string_view token = numberToken(v);
        double number;
        // Read as a double even when the literal is written back as is: that checks its syntax.
        if (auto code = v.get_double().get(number)) return code;
        // Integer literals are copied verbatim, so "-0" or a 30-digit integer keeps its exact
        // text. Others are normalized: "1.50" gives "1.5" and "1E3" gives "1000".
        if (isIntegerLiteral(token)) {
          out.append(token);
        } else {
          AppendNumber(out, number);
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::string: {
        std::string_view text;
        if (auto code = v.get_string().get(text)) return code;
        AppendString(out, text);
        return simdjson::SUCCESS;
      }
      case od::json_type::boolean: {
        bool b;
        if (auto code = v.get_bool().get(b)) return code;
        out.append(b ? "true" : "false");
        return simdjson::SUCCESS;
      }
      case od::json_type::null:
        // A token typed as null that is not exactly null, such as "nul", is rejected here.
        if (!v.is_null()) return simdjson::N_ATOM_ERROR;
        out.append("null");
        return simdjson::SUCCESS;
    }
    return simdjson::INCORRECT_TYPE;
  }

 private:
  // A member's value occupies scratch text [begin, end), so sorting moves only these small
  // records, not the text.
  struct Member {
    std::string_view name;
    size_t begin;
    size_t end;
  };
  struct Level {
    std::string text;
    std::vector<Member> members;
  };

  simdjson::error_code writeObject(od::value v, std::string& out, size_t level,
                                   std::span<const std::string_view> keyPath, std::string* key) {
    od::object object;
    if (auto code = v.get_object().get(object)) return code;
    // A deque keeps each level in place while deeper levels are added.
    if (levels_.size() <= level) levels_.resize(level + 1);
    Level& scratch = levels_[level];
    // clear keeps the capacity, so a level reused by sibling objects does not reallocate.
    scratch.text.clear();
    scratch.members.clear();
    for (auto field : object) {
      std::string_view name;
      if (auto code = field.unescaped_key().get(name)) return code;
      od::value value;
      if (auto code = field.value().get(value)) return code;
      const size_t begin = scratch.text.size();
      // The first path element is matched against each member name. When it is the last element, a
      // string value's text goes into *key. When more remain and the value is an object, the rest
      // of the path is passed down; any other value clears the path, leaving *key empty. key must
      // be non-null whenever keyPath is non-empty.
      if (!keyPath.empty() && name == keyPath.front()) {
        // Of a repeated name the last one counts, for the key as for the member.
        key->clear();
        if (keyPath.size() == 1) {
          od::json_type type;
          if (auto code = value.type().get(type)) return code;
          if (type == od::json_type::string) {
            std::string_view text;
            if (auto code = value.get_string().get(text)) return code;
            key->assign(text);
            AppendString(scratch.text, text);
          } else if (auto code = write(value, scratch.text, level + 1, {}, nullptr)) {
            return code;
          }
        } else {
          od::json_type type;
          if (auto code = value.type().get(type)) return code;
          // first(0) gives an empty path, so a non-object value stops the search and *key stays
          // cleared.
          auto rest = type == od::json_type::object ? keyPath.subspan(1) : keyPath.first(0);
          if (auto code = write(value, scratch.text, level + 1, rest, key)) return code;
        }
      } else if (auto code = write(value, scratch.text, level + 1, {}, nullptr)) {
        return code;
      }
      scratch.members.push_back(Member{name, begin, scratch.text.size()});
    }
    std::vector<Member>& members = scratch.members;
    auto byName = [](const Member& a, const Member& b) { return a.name < b.name; };
    // stable_sort keeps repeated names in input order, so the last copy of each name ends up last
    // in its group.
    if (!std::is_sorted(members.begin(), members.end(), byName)) {
      std::stable_sort(members.begin(), members.end(), byName);
    }
    out.push_back('{');
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      // Skips every member whose successor has the same name, so only the last copy is written:
      // {"b":1,"a":2,"b":3} gives {"a":2,"b":3}.
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, members[i].name);
      out.push_back(':');
      out.append(scratch.text, members[i].begin, members[i].end - members[i].begin);
    }
    out.push_back('}');
    return simdjson::SUCCESS;
  }

  // A deque, because resize at the end leaves references to existing levels valid while an outer
  // writeObject still holds its scratch.
  std::deque<Level> levels_;
};

// Like convert, but reads from the on-demand cursor and returns the parser's error code instead of
// substituting null.
simdjson::error_code decodeValue(od::value v, Value& out) {
  od::json_type type;
  if (auto code = v.type().get(type)) return code;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto code = v.get_object().get(object)) return code;
      Object members;
      for (auto field : object) {
        std::string_view name;
        if (auto code = field.unescaped_key().get(name)) return code;
        od::value value;
        if (auto code = field.value().get(value)) return code;
        Value member;
        if (auto code = decodeValue(value, member)) return code;
        members.insert_or_assign(std::string(name), std::move(member));
      }
      out = Value(std::move(members));
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array array;
      if (auto code = v.get_array().get(array)) return code;
      Array items;
      for (auto element : array) {
        od::value item;
        if (auto code = element.get(item)) return code;
        items.emplace_back();
        if (auto code = decodeValue(item, items.back())) return code;
      }
      out = Value(std::move(items));
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      std::string_view token = numberToken(v);
      double number;
      if (auto code = v.get_double().get(number)) return code;
      Number n{number, {}};
      std::int64_t exact;
      // The exact integer is set only when the literal has no fraction or exponent and fits int64:
      // "9223372036854775808" keeps just the double, and so does "3.0".
      if (isIntegerLiteral(token)) {
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), exact);
        if (ec == std::errc() && end == token.data() + token.size()) n.integer = exact;
      }
      out = Value(n);
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view text;
      if (auto code = v.get_string().get(text)) return code;
      out = Value(std::string(text));
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto code = v.get_bool().get(b)) return code;
      out = Value(b);
      return simdjson::SUCCESS;
    }
    case od::json_type::null:
      if (!v.is_null()) return simdjson::N_ATOM_ERROR;
      out = Value();
      return simdjson::SUCCESS;
  }
  return simdjson::INCORRECT_TYPE;
}

}  // namespace

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  // Fallback for a kind value outside the enum.
  return "value";
}

Error Parse(std::string_view text, Value& out) {
  // Reset first, so on any error the caller is left with null rather than a partial tree.
  out = Value();
  // One parser per call: answers are decoded on several threads at once.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(text.data(), text.size()).get(root); code != simdjson::SUCCESS) {
    // Empty or blank-only input gets a message of its own instead of the parser's generic one.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::Msg("unexpected end of JSON input");
    }
    return Error::Msg(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
  }
  out = convert(root);
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

// read records whether anything consumed the value. The canonicalizer is shared by reference with
// every Element of the same read, so it must outlive them.
struct Element::Impl {
  od::value value;
  Canonicalizer& canonicalizer;
  bool read = false;
};

Value::Kind Element::kind() const {
  od::json_type type;
  // A value whose type cannot be read reports Null rather than an error; the error surfaces on the
  // next call that reads it.
  if (impl_->value.type().get(type) != simdjson::SUCCESS) return Value::Kind::Null;
  return kindOf(type);
}

Error Element::Decode(Value& out) {
  impl_->read = true;
  if (auto code = decodeValue(impl_->value, out)) return readError(code);
  return {};
}

Error Element::ForEach(const std::function<Error(Element&)>& each) {
  impl_->read = true;
  od::json_type type;
  if (auto code = impl_->value.type().get(type)) return readError(code);
  // Null is taken as an empty array: the callback is never called and no error is returned.
  if (type == od::json_type::null) {
    if (!impl_->value.is_null()) return readError(simdjson::N_ATOM_ERROR);
    return {};
  }
  od::array array;
  if (type != od::json_type::array || impl_->value.get_array().get(array)) {
    return Error::Msg(fmt::format("json: cannot decode {} into array", KindName(kindOf(type))));
  }
  for (auto element : array) {
    // Each item gets its own Impl, with read starting false, while sharing the parent's
    // canonicalizer.
    Impl item{od::value(), impl_->canonicalizer};
    if (auto code = element.get(item.value)) return readError(code);
    Element view(item);
    if (Error err = each(view)) return err;
    // An item the callback did not read is canonicalized into a throwaway string, which walks
    // through it and reports malformed content.
    if (!item.read) {
      std::string discard;
      if (Error err = view.AppendCanonical(discard)) return err;
    }
  }
  return {};
}

Error Element::AppendCanonical(std::string& out, std::span<const std::string_view> keyPath,
                               std::string* key) {
  impl_->read = true;
  // key is cleared up front, so it ends empty whenever the path finds no string.
  if (key != nullptr) key->clear();
  // The path only applies to an object with somewhere to store the key; otherwise the value is
  // written without any search.
  if (key == nullptr || kind() != Value::Kind::Object) keyPath = {};
  if (auto code = impl_->canonicalizer.write(impl_->value, out, 0, keyPath, key)) {
    return readError(code);
  }
  return {};
}

Error ReadObjectMembers(std::string_view text,
                        const std::function<Error(std::string_view name, Element& value)>& member) {
  // The on-demand parser reads ahead of the text in wide steps, so it needs a padded copy.
  simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  if (auto code = parser.iterate(padded).get(doc)) return readError(code);
  od::json_type type;
  if (auto code = doc.type().get(type)) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::Msg("unexpected end of JSON input");
    }
    return readError(code);
  }
  // A top-level null is accepted and yields no members; any other non-object is an error naming
  // its kind.
  if (type == od::json_type::null) {
    bool isNull = false;
    if (doc.is_null().get(isNull) || !isNull) return readError(simdjson::N_ATOM_ERROR);
  } else if (type != od::json_type::object) {
    return Error::Msg(fmt::format("json: cannot decode {} into object", KindName(kindOf(type))));
  } else {
    od::object object;
    if (auto code = doc.get_object().get(object)) return readError(code);
    // Created once per call, so its scratch levels are reused by every member of the document.
    Canonicalizer canonicalizer;
    for (auto field : object) {
      std::string_view name;
      if (auto code = field.unescaped_key().get(name)) return readError(code);
      Element::Impl impl{od::value(), canonicalizer};
      if (auto code = field.value().get(impl.value)) return readError(code);
      Element value(impl);
      if (Error err = member(name, value)) return err;
      // Members nobody asked for are still read through, so a malformed one is caught.
      if (!impl.read) {
        std::string discard;
        if (Error err = value.AppendCanonical(discard)) return err;
      }
    }
  }
  // Past the end of the document there is no location left; a location means trailing text.
  const char* trailing = nullptr;
  // Any text after the top-level value, other than blanks, fails here even when every member was
  // read successfully.
  if (doc.current_location().get(trailing) == simdjson::SUCCESS) {
    return Error::Msg("invalid character after top-level value");
  }
  return {};
}

const Value* FindField(const Object& object, std::string_view field) {
  // An exact match wins. Otherwise the first ASCII case-insensitive match in key order is
  // returned: for "id" with keys "ID" and "Id", "ID" sorts first and is chosen.
  if (auto exact = object.find(field); exact != object.end()) return &exact->second;
  for (const auto& [name, value] : object) {
    if (equalFoldAscii(name, field)) return &value;
  }
  return nullptr;
}

Error ParseDateTime(std::string_view text, DateTime& out) {
  auto bad = [&] {
    return Error::Msg(fmt::format("cannot parse \"{}\" as an RFC 3339 time", text));
  };
  DateTime t;
  // The layout is fixed at YYYY-MM-DDTHH:MM:SS, with uppercase 'T' only; digits checks its own
  // bounds, so a text shorter than four bytes fails before the size test.
  if (!digits(text, 0, 4, t.year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, t.month) || text[7] != '-' || !digits(text, 8, 2, t.day) ||
      text[10] != 'T' || !digits(text, 11, 2, t.hour) || text[13] != ':' ||
      !digits(text, 14, 2, t.minute) || text[16] != ':' || !digits(text, 17, 2, t.second)) {
    return bad();
  }
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    size_t start = ++at;
    // Each fractional digit is scaled by its place: ".5" adds 500000000 ns and ".123" adds
    // 123000000. At least one digit and at most nine are allowed.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      t.nanosecond += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start || at - start > 9) return bad();
  }
  // 'Z' must be the final byte, and lowercase 'z' is rejected. An offset must fill the last six
  // bytes: "+05:30" gives 330 minutes and "-05:30" gives -330.
  if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
    t.offsetMinutes = 0;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int hours = 0, minutes = 0;
    if (!digits(text, at + 1, 2, hours) || !digits(text, at + 4, 2, minutes) || hours > 23 ||
        minutes > 59) {
      return bad();
    }
    t.offsetMinutes = (hours * 60 + minutes) * (text[at] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // The month is range-checked before daysInMonth indexes its table, thanks to the short-circuit.
  // Leap seconds (second 60) are rejected.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return bad();
  }
  out = t;
  return {};
}

// A null value leaves object_ null without an error, so every later getter leaves its output
// untouched.
ObjectReader::ObjectReader(const Value& value, std::string_view record) : record_(record) {
  if (value.kind() == Value::Kind::Object) {
    object_ = &value.asObject();
  } else if (!value.isNull()) {
    error_ =
        Error::Msg(fmt::format("json: cannot decode {} into {}", KindName(value.kind()), record_));
  }
}

void ObjectReader::fail(std::string_view field, std::string_view want, const Value& got) {
  error_ = Error::Msg(fmt::format("json: cannot decode {} into field {}.{} of type {}",
                                  KindName(got.kind()), record_, field, want));
}

// Returns null without touching the output when an error is already recorded, when the field is
// missing, or when it is null. Since an error blocks every later call, only the first one is kept.
const Value* ObjectReader::member(std::string_view field, Value::Kind want) {
  if (error_ || object_ == nullptr) return nullptr;
  const Value* v = FindField(*object_, field);
  if (v == nullptr || v->isNull()) return nullptr;
  if (v->kind() != want) {
    fail(field, KindName(want), *v);
    return nullptr;
  }
  return v;
}

void ObjectReader::Bool(std::string_view field, bool& out) {
  if (const Value* v = member(field, Value::Kind::Bool)) out = v->asBool();
}

void ObjectReader::Text(std::string_view field, std::string& out) {
  if (const Value* v = member(field, Value::Kind::String)) out = v->asString();
}

void ObjectReader::Int(std::string_view field, std::int64_t& out) {
  if (const Value* v = member(field, Value::Kind::Number)) {
    // A number without an exact integer fails as int64, whether it has a fraction, an exponent
    // (1e3) or lies outside the int64 range.
    if (!v->asNumber().integer) {
      fail(field, "int64", *v);
      return;
    }
    out = *v->asNumber().integer;
  }
}

void ObjectReader::Time(std::string_view field, std::optional<DateTime>& out) {
  if (const Value* v = member(field, Value::Kind::String)) {
    DateTime t;
    if (Error err = ParseDateTime(v->asString(), t)) {
      // The error is ParseDateTime's message, which quotes the text but does not name the field.
      error_ = err;
      return;
    }
    out = t;
  }
}

void ObjectReader::AnyObject(std::string_view field, Object& out) {
  if (const Value* v = member(field, Value::Kind::Object)) out = v->asObject();
}

// Merges into out, keeping keys already there that the object does not mention. A null entry
// becomes an empty string. On a non-string entry the entries written so far stay in out.
void ObjectReader::TextMap(std::string_view field, std::map<std::string, std::string>& out) {
  if (const Value* v = member(field, Value::Kind::Object)) {
    for (const auto& [key, value] : v->asObject()) {
      if (value.isNull()) {
        out[key].clear();
        continue;
      }
      if (value.kind() != Value::Kind::String) {
        fail(field, "map of strings", value);
        return;
      }
      out[key] = value.asString();
    }
  }
}

}  // namespace kavro::base::json
