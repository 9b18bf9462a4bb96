// Decoding of records from the parsed tree: case-blind field lookup, strict types, RFC 3339
// date-times. Kept apart from the parser so that this part needs no JSON library.
#include <fmt/format.h>

#include "base/json/read.hpp"

namespace kavro::base::json {
namespace {

// Reads exactly `width` decimal digits at `at`.
bool digits(std::string_view text, size_t at, size_t width, int& out) {
  // Checked before the loop, so a short text fails without reading past its end.
  if (at + width > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Gregorian rule: 2000 is a leap year, 1900 is not. The month must already be 1 to 12, which the
// caller checks before calling.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// The exact name is tried first through the map's heterogeneous find. Otherwise the first
// case-blind match in the map's byte order wins: with both "COUNT" and "count" present, a lookup
// of "Count" gets "COUNT".
const Value* FindField(const Object& object, std::string_view field) {
  if (auto exact = object.find(field); exact != object.end()) return &exact->second;
  for (const auto& [name, value] : object) {
    if (EqualFold(name, field)) return &value;
  }
  return nullptr;
}

Error ParseDateTime(std::string_view text, DateTime& out) {
  auto bad = [&] {
    return Error::Msg(fmt::format("cannot parse \"{}\" as an RFC 3339 time", text));
  };
  DateTime t;
  // The call on the first four digits checks its own bounds, and the size test then guards the
  // fixed indices 4 to 18.
  if (!digits(text, 0, 4, t.year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, t.month) || text[7] != '-' || !digits(text, 8, 2, t.day) ||
      text[10] != 'T' || !digits(text, 11, 2, t.hour) || text[13] != ':' ||
      !digits(text, 14, 2, t.minute) || text[16] != ':' || !digits(text, 17, 2, t.second)) {
    return bad();
  }
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    size_t start = ++at;
    // Any number of digits is valid; those below a nanosecond are dropped, not rounded.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      t.nanosecond += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return bad();
  }
  // Only an upper-case 'Z', and only as the last character.
  if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
    t.offsetMinutes = 0;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int hours = 0, minutes = 0;
    if (!digits(text, at + 1, 2, hours) || !digits(text, at + 4, 2, minutes) || hours > 23 ||
        minutes > 59) {
      return bad();
    }
    // For example "-05:30" gives -(5*60+30) = -330.
    t.offsetMinutes = (hours * 60 + minutes) * (text[at] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // The month is tested before daysInMonth indexes its table. A leap second such as :60 is
  // refused.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return bad();
  }
  // `out` is written only on success.
  out = t;
  return {};
}

// A null value leaves `object_` null, so every call decodes nothing. Any other non-object sets the
// error here, which turns every later call into a no-op.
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

const Value* ObjectReader::member(std::string_view field, Value::Kind want) {
  if (error_ || object_ == nullptr) return nullptr;
  const Value* v = FindField(*object_, field);
  // A missing member and a null one alike leave the caller's field untouched.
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
    // Fails for 3.0, 1e3 and integers above the signed 64-bit range, all of which have no exact
    // integer.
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
    // The date-time's own parse error is kept, not the field-type message that fail would give.
    if (Error err = ParseDateTime(v->asString(), t)) {
      error_ = err;
      return;
    }
    out = t;
  }
}

void ObjectReader::AnyObject(std::string_view field, Object& out) {
  if (const Value* v = member(field, Value::Kind::Object)) out = v->asObject();
}

// Entries are merged into `out` rather than replacing it, and a null member value leaves an empty
// text under its key. On a non-text value the loop stops, and keys written before it stay in
// `out`.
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
