#include "base/json/read.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <deque>

#include "base/json/scan.hpp"
#include "base/json/write.hpp"
#include "base/text.hpp"

namespace kavro::base::json {
namespace {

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
    case Type::DOUBLE: return Value(Number{element.get_double().value_unsafe(), {}});
    case Type::STRING: return Value(std::string(element.get_string().value_unsafe()));
    case Type::BOOL: return Value(element.get_bool().value_unsafe());
    case Type::NULL_VALUE: break;
  }
  return Value();
}

namespace od = simdjson::ondemand;

Error readError(simdjson::error_code code) {
  return Error::Msg(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
}

Value::Kind kindOf(od::json_type type) {
  switch (type) {
    case od::json_type::array: return Value::Kind::Array;
    case od::json_type::object: return Value::Kind::Object;
    case od::json_type::number: return Value::Kind::Number;
    case od::json_type::string: return Value::Kind::String;
    case od::json_type::boolean: return Value::Kind::Bool;
    case od::json_type::null: break;
  }
  return Value::Kind::Null;
}

// The number token as written: the parser hands it over with the blanks that follow it.
std::string_view numberToken(od::value& v) {
  std::string_view raw = v.raw_json_token();
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  return raw;
}

// A malformed atom that starts like null ("nx") is an error value, not an exception.
bool isNullAtom(od::value& v) {
  bool isNull = false;
  return v.is_null().get(isNull) == simdjson::SUCCESS && isNull;
}

bool isIntegerLiteral(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

// "-"? ("0" | [1-9][0-9]*)
bool isWellFormedInteger(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  if (token.empty() || (token.front() == '0' && token.size() > 1)) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Nesting beyond this fails, as it does in the tree parser, rather than recursing until the
// stack runs out.
constexpr size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

// The code unit of the "\uXXXX" escape at `at`, or -1 when there is none there.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = HexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The parser refuses an escaped UTF-16 surrogate that is not part of a pair; such a text stands
// for U+FFFD instead. Returns `text` itself when it has none, else a copy in `storage` with each
// of them rewritten as "\ufffd" (same length).
std::string_view withLoneSurrogatesReplaced(std::string_view text, std::string& storage) {
  bool copied = false;
  size_t at = text.find('\\');
  while (at != std::string_view::npos) {
    const int unit = escapedUnit(text, at);
    size_t next = at + 2;
    if (unit >= 0) {
      next = at + 6;
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, at + 6))) {
        next = at + 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        if (!copied) {
          storage.assign(text);
          copied = true;
        }
        storage.replace(at, 6, "\\ufffd");
      }
    }
    at = next < text.size() ? text.find('\\', next) : std::string_view::npos;
  }
  return copied ? std::string_view(storage) : text;
}

// A service's text may carry a stray byte of another encoding (one Latin-1 letter in a name);
// refusing the whole answer for it would cost a batch of records. Each byte that is not part of
// well-formed UTF-8 reads as U+FFFD; every other byte stays as sent. Returns `text` itself when
// it is well-formed, else a copy in `storage`.
std::string_view withInvalidUtf8Replaced(std::string_view text, std::string& storage) {
  if (simdjson::validate_utf8(text.data(), text.size())) return text;
  std::string fixed;
  fixed.reserve(text.size() + text.size() / 8);
  size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      fixed.push_back(text[at++]);
      continue;
    }
    size_t length = 1;
    if (DecodeRune(text.substr(at), length) < 0) {
      fixed.append("\xEF\xBF\xBD");
    } else {
      fixed.append(text.substr(at, length));
    }
    at += length;
  }
  storage = std::move(fixed);
  return storage;
}

// Both repairs of a text the parser refuses: bytes that are not UTF-8 and escaped lone
// surrogates, each read as U+FFFD.
std::string_view repaired(std::string_view text, std::string& storage) {
  std::string utf8;
  std::string_view valid = withInvalidUtf8Replaced(text, utf8);
  std::string_view fixed = withLoneSurrogatesReplaced(valid, storage);
  if (fixed.data() == utf8.data()) {
    storage = std::move(utf8);
    return storage;
  }
  return fixed;
}

// Whether arrays and objects nest deeper than kMaxDepth anywhere in `text`. Checked before the
// token reading starts, so a hostile nesting fails at once instead of recursing to the limit.
bool nestsTooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Writes values in their canonical form straight from the parser's cursor. Objects are the one
// place that needs a buffer: their members must be sorted, so each member's text is gathered
// in the scratch of the object's nesting level and copied out in name order.
class Canonicalizer {
 public:
  /// Counts one more open container for its lifetime.
  struct DepthGuard {
    explicit DepthGuard(size_t& depth) : depth_(++depth) {}
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    ~DepthGuard() { --depth_; }
    size_t& depth_;
  };

  /// Containers open around the value being written, the document's root object included.
  size_t& depth() { return depth_; }

  simdjson::error_code write(od::value v, std::string& out, size_t level,
                             std::span<const std::string_view> keyPath, std::string* key) {
    od::json_type type;
    if (auto code = v.type().get(type)) return code;
    switch (type) {
      case od::json_type::object: return writeObject(v, out, level, keyPath, key);
      case od::json_type::array: {
        DepthGuard guard(depth_);
        if (depth_ > kMaxDepth) return simdjson::DEPTH_ERROR;
        od::array array;
        if (auto code = v.get_array().get(array)) return code;
        out.push_back('[');
        bool first = true;
        for (auto element : array) {
          od::value item;
          if (auto code = element.get(item)) return code;
          if (!first) out.push_back(',');
          first = false;
          if (auto code = write(item, out, level, {}, nullptr)) return code;
        }
        out.push_back(']');
        return simdjson::SUCCESS;
      }
      case od::json_type::number: {
        std::string_view token = numberToken(v);
        if (isIntegerLiteral(token)) {
          // Checked here rather than read as a double: long literals take the parser's slow path.
          if (!isWellFormedInteger(token)) return simdjson::NUMBER_ERROR;
          // Left unread: the parser steps over it on its way to the next value.
          out.append(token);
          return simdjson::SUCCESS;
        }
        double number;
        if (auto code = v.get_double().get(number)) return code;
        AppendNumber(out, number);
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
        if (!isNullAtom(v)) return simdjson::N_ATOM_ERROR;
        out.append("null");
        return simdjson::SUCCESS;
    }
    return simdjson::INCORRECT_TYPE;
  }

 private:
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
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return simdjson::DEPTH_ERROR;
    od::object object;
    if (auto code = v.get_object().get(object)) return code;
    // A deque keeps each level in place while deeper levels are added.
    if (levels_.size() <= level) levels_.resize(level + 1);
    Level& scratch = levels_[level];
    scratch.text.clear();
    scratch.members.clear();
    for (auto field : object) {
      std::string_view name;
      if (auto code = field.unescaped_key().get(name)) return code;
      od::value value;
      if (auto code = field.value().get(value)) return code;
      const size_t begin = scratch.text.size();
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
    if (!std::is_sorted(members.begin(), members.end(), byName)) {
      std::stable_sort(members.begin(), members.end(), byName);
    }
    out.push_back('{');
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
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

  std::deque<Level> levels_;
  size_t depth_ = 1;
};

simdjson::error_code decodeValue(od::value v, Value& out, size_t depth) {
  od::json_type type;
  if (auto code = v.type().get(type)) return code;
  if ((type == od::json_type::object || type == od::json_type::array) && depth >= kMaxDepth) {
    return simdjson::DEPTH_ERROR;
  }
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
        if (auto code = decodeValue(value, member, depth + 1)) return code;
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
        if (auto code = decodeValue(item, items.back(), depth + 1)) return code;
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
      if (!isNullAtom(v)) return simdjson::N_ATOM_ERROR;
      out = Value();
      return simdjson::SUCCESS;
  }
  return simdjson::INCORRECT_TYPE;
}

}  // namespace

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

Error Parse(std::string_view text, Value& out) {
  out = Value();
  // One parser per call: answers are decoded on several threads at once.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto code = parser.parse(text.data(), text.size()).get(root);
  std::string replaced;
  if (code == simdjson::STRING_ERROR || code == simdjson::UTF8_ERROR) {
    if (std::string_view fixed = repaired(text, replaced); fixed.data() != text.data()) {
      code = parser.parse(fixed.data(), fixed.size()).get(root);
    }
  }
  if (code != simdjson::SUCCESS) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::Msg("unexpected end of JSON input");
    }
    return Error::Msg(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
  }
  out = convert(root);
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

struct Element::Impl {
  od::value value;
  Canonicalizer& canonicalizer;
  bool read = false;
};

Value::Kind Element::kind() const {
  od::json_type type;
  if (impl_->value.type().get(type) != simdjson::SUCCESS) return Value::Kind::Null;
  return kindOf(type);
}

Error Element::Decode(Value& out) {
  impl_->read = true;
  if (auto code = decodeValue(impl_->value, out, 1)) return readError(code);
  return {};
}

Error Element::ForEach(const std::function<Error(Element&)>& each) {
  impl_->read = true;
  od::json_type type;
  if (auto code = impl_->value.type().get(type)) return readError(code);
  if (type == od::json_type::null) {
    if (!isNullAtom(impl_->value)) return readError(simdjson::N_ATOM_ERROR);
    return {};
  }
  od::array array;
  if (type != od::json_type::array || impl_->value.get_array().get(array)) {
    return Error::Msg(fmt::format("json: cannot decode {} into array", KindName(kindOf(type))));
  }
  Canonicalizer::DepthGuard inArray(impl_->canonicalizer.depth());
  for (auto element : array) {
    Impl item{od::value(), impl_->canonicalizer};
    if (auto code = element.get(item.value)) return readError(code);
    Element view(item);
    if (Error err = each(view)) return err;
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
  if (key != nullptr) key->clear();
  if (key == nullptr || kind() != Value::Kind::Object) keyPath = {};
  if (auto code = impl_->canonicalizer.write(impl_->value, out, 0, keyPath, key)) {
    return readError(code);
  }
  return {};
}

Error ReadObjectMembers(std::string_view text,
                        const std::function<Error(std::string_view name, Element& value)>& member) {
  if (nestsTooDeep(text)) return readError(simdjson::DEPTH_ERROR);
  // The on-demand parser reads ahead of the text in wide steps, so it needs a padded copy.
  std::string replaced;
  simdjson::padded_string padded(repaired(text, replaced));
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
  if (type == od::json_type::null) {
    bool isNull = false;
    if (doc.is_null().get(isNull) || !isNull) return readError(simdjson::N_ATOM_ERROR);
  } else if (type != od::json_type::object) {
    return Error::Msg(fmt::format("json: cannot decode {} into object", KindName(kindOf(type))));
  } else {
    od::object object;
    if (auto code = doc.get_object().get(object)) return readError(code);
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
  if (doc.current_location().get(trailing) == simdjson::SUCCESS) {
    return Error::Msg("invalid character after top-level value");
  }
  return {};
}

namespace {

// Byte order of names; most differ in their first byte, which settles it without a call.
bool nameBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// The fast path: the whole document as a tree first (the library picks the widest instructions
// the processor has), then each record written from the tree in name order.
class TreeCanonicalizer {
 public:
  void write(simdjson::dom::element e, std::string& out, size_t level) {
    using Type = simdjson::dom::element_type;
    char digits[24];
    switch (e.type()) {
      case Type::OBJECT:
        writeObject(simdjson::dom::object(e.get_object().value_unsafe()), out, level);
        return;
      case Type::ARRAY: {
        out.push_back('[');
        bool first = true;
        const simdjson::dom::array array = e.get_array().value_unsafe();
        for (simdjson::dom::element item : array) {
          if (!first) out.push_back(',');
          first = false;
          write(item, out, level);
        }
        out.push_back(']');
        return;
      }
      case Type::INT64: {
        auto r = std::to_chars(digits, digits + sizeof digits, e.get_int64().value_unsafe());
        out.append(digits, r.ptr);
        return;
      }
      case Type::UINT64: {
        auto r = std::to_chars(digits, digits + sizeof digits, e.get_uint64().value_unsafe());
        out.append(digits, r.ptr);
        return;
      }
      case Type::DOUBLE: AppendNumber(out, e.get_double().value_unsafe()); return;
      case Type::STRING: AppendString(out, e.get_string().value_unsafe()); return;
      case Type::BOOL: out.append(e.get_bool().value_unsafe() ? "true" : "false"); return;
      case Type::NULL_VALUE: out.append("null"); return;
    }
  }

 private:
  using Member = std::pair<std::string_view, simdjson::dom::element>;

  void writeObject(simdjson::dom::object object, std::string& out, size_t level) {
    if (levels_.size() <= level) levels_.resize(level + 1);
    std::vector<Member>& members = levels_[level];
    members.clear();
    for (simdjson::dom::key_value_pair field : object) members.emplace_back(field.key, field.value);
    // Records have a handful of members: an insertion sort is stable, allocates nothing and
    // beats the general sort at that size.
    for (size_t i = 1; i < members.size(); ++i) {
      Member moving = members[i];
      size_t j = i;
      for (; j > 0 && nameBefore(moving.first, members[j - 1].first); --j) {
        members[j] = members[j - 1];
      }
      members[j] = moving;
    }
    out.push_back('{');
    bool first = true;
    // Deeper levels may grow the deque, but never move this level's vector.
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, members[i].first);
      out.push_back(':');
      write(members[i].second, out, level + 1);
    }
    out.push_back('}');
  }

  std::deque<std::vector<Member>> levels_;
};

Value::Kind treeKind(simdjson::dom::element e) {
  using Type = simdjson::dom::element_type;
  switch (e.type()) {
    case Type::OBJECT: return Value::Kind::Object;
    case Type::ARRAY: return Value::Kind::Array;
    case Type::INT64:
    case Type::UINT64:
    case Type::DOUBLE: return Value::Kind::Number;
    case Type::STRING: return Value::Kind::String;
    case Type::BOOL: return Value::Kind::Bool;
    case Type::NULL_VALUE: break;
  }
  return Value::Kind::Null;
}

// The text at `keyPath`, following the last member of each name as the canonical text does.
std::string treeKey(simdjson::dom::element e, std::span<const std::string_view> keyPath) {
  for (std::string_view name : keyPath) {
    simdjson::dom::object object;
    if (e.get(object) != simdjson::SUCCESS) return {};
    bool found = false;
    for (simdjson::dom::key_value_pair field : object) {
      if (field.key == name) {
        e = field.value;
        found = true;
      }
    }
    if (!found) return {};
  }
  std::string_view text;
  if (e.get(text) != simdjson::SUCCESS) return {};
  return std::string(text);
}

// Integer literals that the tree would not give back as written: "-0", which it holds as 0. A
// match inside a text only costs the slower reading.
bool hasNegativeZero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const char before = at > 0 ? text[at - 1] : ' ';
    const char after = at + 2 < text.size() ? text[at + 2] : ' ';
    const bool starts = before == ':' || before == '[' || before == ',' || before == ' ' ||
                        before == '\n' || before == '\t' || before == '\r';
    const bool ends = after != '.' && after != 'e' && after != 'E' && (after < '0' || after > '9');
    if (starts && ends) return true;
  }
  return false;
}

Error readRecordsByTokens(std::string_view text, std::string_view listName,
                          std::span<const std::string_view> keyPath, RecordList& out) {
  bool listExact = false;
  std::string key;
  return ReadObjectMembers(text, [&](std::string_view name, Element& value) -> Error {
    if (!EqualFold(name, listName)) {
      Value member;
      if (Error err = value.Decode(member)) return err;
      out.others.insert_or_assign(std::string(name), std::move(member));
      return {};
    }
    const bool exact = name == listName;
    if (listExact && !exact) return {};
    listExact = exact;
    out.texts.clear();
    out.keys.clear();
    out.kinds.clear();
    return value.ForEach([&](Element& record) -> Error {
      out.kinds.push_back(record.kind());
      out.texts.emplace_back();
      if (Error err = record.AppendCanonical(out.texts.back(), keyPath, &key)) return err;
      out.keys.push_back(key);
      return {};
    });
  });
}

}  // namespace

Error ReadRecordsByTokens(std::string_view text, std::string_view listName,
                          std::span<const std::string_view> keyPath, RecordList& out) {
  return readRecordsByTokens(text, listName, keyPath, out);
}

struct RecordListReader::Impl {
  RecordScanner scanner;
  simdjson::dom::parser parser;
};

RecordListReader::RecordListReader() : impl_(std::make_unique<Impl>()) {}
RecordListReader::~RecordListReader() = default;

Error RecordListReader::Read(std::string_view text, std::string_view listName,
                             std::span<const std::string_view> keyPath, RecordList& out) {
  // Most answers take one pass over their bytes; the scanner leaves the rest to the parser.
  if (impl_->scanner.Read(text, listName, keyPath, out)) return {};
  out = RecordList{};
  if (hasNegativeZero(text)) return readRecordsByTokens(text, listName, keyPath, out);
  simdjson::dom::element root;
  if (auto code = impl_->parser.parse(text.data(), text.size()).get(root);
      code != simdjson::SUCCESS) {
    // Integer literals beyond 64 bits fail the tree; reading token by token keeps them. So does
    // a lone surrogate escape or a byte that is not UTF-8, which the token reading turns into
    // U+FFFD.
    if (code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR ||
        code == simdjson::UTF8_ERROR) {
      return readRecordsByTokens(text, listName, keyPath, out);
    }
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::Msg("unexpected end of JSON input");
    }
    return readError(code);
  }
  if (root.is_null()) return {};
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) {
    return Error::Msg(fmt::format("json: cannot decode {} into object", KindName(treeKind(root))));
  }
  std::optional<simdjson::dom::element> list;
  bool listExact = false;
  for (simdjson::dom::key_value_pair field : object) {
    if (EqualFold(field.key, listName)) {
      const bool exact = field.key == listName;
      if (listExact && !exact) continue;
      listExact = exact;
      list = field.value;
    } else {
      out.others.insert_or_assign(std::string(field.key), convert(field.value));
    }
  }
  if (!list || list->is_null()) return {};
  simdjson::dom::array records;
  if (list->get(records) != simdjson::SUCCESS) {
    return Error::Msg(fmt::format("json: cannot decode {} into array", KindName(treeKind(*list))));
  }
  TreeCanonicalizer canonicalizer;
  size_t lastSize = 0;
  for (simdjson::dom::element record : records) {
    out.kinds.push_back(treeKind(record));
    out.texts.emplace_back();
    // Records of one answer tend to be alike: room for the last one's size saves regrowing.
    out.texts.back().reserve(lastSize + lastSize / 8);
    canonicalizer.write(record, out.texts.back(), 0);
    lastSize = out.texts.back().size();
    out.keys.push_back(treeKey(record, keyPath));
  }
  return {};
}

}  // namespace kavro::base::json
