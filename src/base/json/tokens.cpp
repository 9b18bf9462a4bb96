// The token-by-token reading: straight from the on-demand parser's cursor, without a tree, for
// reading an object member by member and for the documents the tree cannot give back as written
// (integer literals beyond 64 bits, "-0").
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <deque>

#include "base/json/parser.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace kavro::base::json {
namespace {

namespace od = simdjson::ondemand;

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
  if (auto code = decodeValue(impl_->value, out, 1)) return ReadError(code);
  return {};
}

Error Element::ForEach(const std::function<Error(Element&)>& each) {
  impl_->read = true;
  od::json_type type;
  if (auto code = impl_->value.type().get(type)) return ReadError(code);
  if (type == od::json_type::null) {
    if (!isNullAtom(impl_->value)) return ReadError(simdjson::N_ATOM_ERROR);
    return {};
  }
  od::array array;
  if (type != od::json_type::array || impl_->value.get_array().get(array)) {
    return Error::Msg(fmt::format("json: cannot decode {} into array", KindName(kindOf(type))));
  }
  Canonicalizer::DepthGuard inArray(impl_->canonicalizer.depth());
  for (auto element : array) {
    Impl item{od::value(), impl_->canonicalizer};
    if (auto code = element.get(item.value)) return ReadError(code);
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
    return ReadError(code);
  }
  return {};
}

Error ReadObjectMembers(std::string_view text,
                        const std::function<Error(std::string_view name, Element& value)>& member) {
  if (nestsTooDeep(text)) return ReadError(simdjson::DEPTH_ERROR);
  // The on-demand parser reads ahead of the text in wide steps, so it needs a padded copy.
  std::string replaced;
  simdjson::padded_string padded(Repaired(text, replaced));
  od::parser parser;
  od::document doc;
  if (auto code = parser.iterate(padded).get(doc)) return ReadError(code);
  od::json_type type;
  if (auto code = doc.type().get(type)) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::Msg("unexpected end of JSON input");
    }
    return ReadError(code);
  }
  if (type == od::json_type::null) {
    bool isNull = false;
    if (doc.is_null().get(isNull) || !isNull) return ReadError(simdjson::N_ATOM_ERROR);
  } else if (type != od::json_type::object) {
    return Error::Msg(fmt::format("json: cannot decode {} into object", KindName(kindOf(type))));
  } else {
    od::object object;
    if (auto code = doc.get_object().get(object)) return ReadError(code);
    Canonicalizer canonicalizer;
    for (auto field : object) {
      std::string_view name;
      if (auto code = field.unescaped_key().get(name)) return ReadError(code);
      Element::Impl impl{od::value(), canonicalizer};
      if (auto code = field.value().get(impl.value)) return ReadError(code);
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

Error ReadRecordsByTokens(std::string_view text, std::string_view listName,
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

}  // namespace kavro::base::json
