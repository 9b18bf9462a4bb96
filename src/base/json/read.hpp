#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kavro::base::json {

class Value;
using Array = std::vector<Value>;
/// Members by name; member order is not kept, and of a repeated name the last one counts.
using Object = std::map<std::string, Value, std::less<>>;

/// A JSON number. `value` is the double-precision value; `integer` holds the exact value when
/// the text was an integer literal within 64 signed bits.
struct Number {
  double value = 0;
  std::optional<std::int64_t> integer;
};

/// Any JSON value, nested to any depth.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  explicit Value(bool b) : data_(b) {}
  explicit Value(Number n) : data_(n) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(Array a) : data_(std::move(a)) {}
  explicit Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  /// The accessors require the matching kind.
  bool asBool() const { return std::get<bool>(data_); }
  const Number& asNumber() const { return std::get<Number>(data_); }
  const std::string& asString() const { return std::get<std::string>(data_); }
  const Array& asArray() const { return std::get<Array>(data_); }
  const Object& asObject() const { return std::get<Object>(data_); }
  Object& asObject() { return std::get<Object>(data_); }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

/// The name of a kind as error texts use it: "null", "bool", "number", "string", ...
const char* KindName(Value::Kind kind);

/// Parses `text`, which must hold exactly one JSON value (white space around it allowed).
/// Here and in every reader below, a byte that is not part of well-formed UTF-8 and an escaped
/// UTF-16 surrogate that is not part of a pair each read as U+FFFD, and a document nested
/// deeper than 1024 arrays and objects fails.
Error Parse(std::string_view text, Value& out);

/// Whether `a` and `b` are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

/// One value met while reading a document with ReadObjectMembers, without a tree built for it.
/// Valid only inside the callback that receives it; it can be read once, by one of the calls
/// below. A value the callback leaves alone is still checked for well-formed JSON.
class Element {
 public:
  struct Impl;
  explicit Element(Impl& impl) : impl_(&impl) {}

  /// The kind of the value, without reading it.
  Value::Kind kind() const;
  /// Builds the value as a tree, like Parse.
  Error Decode(Value& out);
  /// Calls `each` for every element of an array; does nothing for null; fails for any other
  /// kind.
  Error ForEach(const std::function<Error(Element&)>& each);
  /// Appends the value as compact JSON with object members sorted by name (of a repeated name
  /// the last one counts), an integer literal (no fraction, no exponent) exactly as written
  /// however long, any other number as AppendNumber writes it, texts as AppendString writes
  /// them. When `keyPath` is not empty, `key` receives the text reached by following its
  /// member names from this value (exact names; "" when a member is missing or the last one is
  /// not a text).
  Error AppendCanonical(std::string& out, std::span<const std::string_view> keyPath = {},
                        std::string* key = nullptr);

 private:
  Impl* impl_;
};

/// Reads `text`, which must hold exactly one JSON value, as an object member by member:
/// `member(name, value)` is called for each member in document order, with the name unescaped.
/// A root null calls nothing; any other root kind fails. The first error of a callback ends the
/// reading and is returned.
Error ReadObjectMembers(std::string_view text,
                        const std::function<Error(std::string_view name, Element& value)>& member);

/// A root object holding a list of records, read in one pass: each record already in its
/// final text, and every other member as a tree.
struct RecordList {
  Object others;                   ///< every member but the list
  std::vector<std::string> texts;  ///< per record: its text as Element::AppendCanonical writes it
  std::vector<std::string> keys;   ///< per record: the text at the key path, "" when none
  std::vector<Value::Kind> kinds;  ///< per record: its kind, so callers can refuse some
};

/// Reads documents holding a list of records. Keeps its parser's buffers from one document to
/// the next, so one reader per thread saves their allocation on every answer; not to be shared
/// between threads.
class RecordListReader {
 public:
  RecordListReader();
  ~RecordListReader();
  RecordListReader(const RecordListReader&) = delete;
  RecordListReader& operator=(const RecordListReader&) = delete;

  /// Reads `text` (exactly one JSON value; a root null gives an empty list, other non-objects
  /// fail). The list is the member named `listName`, else one matching it without regard to
  /// ASCII case; it must be an array or null. Documents whose numbers a tree of 64-bit
  /// integers and doubles holds exactly take a fast path; the others (integer literals beyond
  /// 64 bits, "-0") are read token by token, with the same result.
  Error Read(std::string_view text, std::string_view listName,
             std::span<const std::string_view> keyPath, RecordList& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The token-by-token reading RecordListReader::Read falls back on, for any document: the same
/// result as Read, slower. Open so that the two can be checked against each other.
Error ReadRecordsByTokens(std::string_view text, std::string_view listName,
                          std::span<const std::string_view> keyPath, RecordList& out);

/// Finds the member that a field named `field` decodes from: the member of exactly that name,
/// else one whose name matches it without regard to ASCII letter case. Null when none.
const Value* FindField(const Object& object, std::string_view field);

/// A date-time as written in RFC 3339, keeping its own UTC offset.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanosecond = 0;
  int offsetMinutes = 0;
};

/// Reads "2024-03-07T09:05:02Z", "2024-03-07T09:05:02.5+01:00" and the like.
Error ParseDateTime(std::string_view text, DateTime& out);

/// Decodes the fields of one JSON object into a record, with the record decoding rules: a
/// field's member is found by FindField; a missing member or null leaves the field as it was;
/// a member of the wrong type makes decoding fail. The first failure is kept in `error()` and
/// later calls do nothing.
///
///   ObjectReader reader(value, "KAMeta");
///   reader.Int("Count", meta.Count);
///   reader.Text("Ordering", meta.Ordering);
///   if (reader.error()) ...
class ObjectReader {
 public:
  /// `value` must be an object or null (null decodes nothing); `record` names it in errors.
  ObjectReader(const Value& value, std::string_view record);

  void Bool(std::string_view field, bool& out);
  void Text(std::string_view field, std::string& out);
  /// An integer literal within 64 signed bits; a fraction or exponent fails.
  void Int(std::string_view field, std::int64_t& out);
  void Time(std::string_view field, std::optional<DateTime>& out);
  /// Any object, kept whole.
  void AnyObject(std::string_view field, Object& out);
  /// An object whose members are all texts.
  void TextMap(std::string_view field, std::map<std::string, std::string>& out);
  /// A nested record: `decode(const Value& v, Error& err)` fills it from an object or null.
  template <typename Decode>
  void Record(std::string_view field, Decode decode);
  /// A list: `decodeElement(const Value& element, Error& err)` is called for each element.
  template <typename DecodeElement>
  void List(std::string_view field, DecodeElement decodeElement);

  const Error& error() const { return error_; }

 private:
  const Value* member(std::string_view field, Value::Kind want);
  void fail(std::string_view field, std::string_view want, const Value& got);

  const Object* object_ = nullptr;
  std::string record_;
  Error error_;
};

template <typename Decode>
void ObjectReader::Record(std::string_view field, Decode decode) {
  if (const Value* v = member(field, Value::Kind::Object)) {
    Error err;
    decode(*v, err);
    if (err) error_ = err;
  }
}

template <typename DecodeElement>
void ObjectReader::List(std::string_view field, DecodeElement decodeElement) {
  if (const Value* v = member(field, Value::Kind::Array)) {
    for (const Value& element : v->asArray()) {
      Error err;
      decodeElement(element, err);
      if (err) {
        error_ = err;
        return;
      }
    }
  }
}

}  // namespace kavro::base::json
