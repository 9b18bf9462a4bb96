// The reading of a list of records into their final texts: the one-pass scanner first, then the
// tree, then the token-by-token reading for what the tree cannot give back as written.
#include <fmt/format.h>
#include <simdjson.h>

#include <charconv>
#include <deque>
#include <memory>
#include <optional>

#include "base/json/parser.hpp"
#include "base/json/read.hpp"
#include "base/json/scan.hpp"
#include "base/json/write.hpp"

namespace kavro::base::json {
namespace {

// Byte order of names; most differ in their first byte, which settles it without a call.
bool memberNameBefore(std::string_view a, std::string_view b) {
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
      for (; j > 0 && memberNameBefore(moving.first, members[j - 1].first); --j) {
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

}  // namespace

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
  if (hasNegativeZero(text)) return ReadRecordsByTokens(text, listName, keyPath, out);
  simdjson::dom::element root;
  if (auto code = impl_->parser.parse(text.data(), text.size()).get(root);
      code != simdjson::SUCCESS) {
    // Integer literals beyond 64 bits fail the tree; reading token by token keeps them. So does
    // a lone surrogate escape or a byte that is not UTF-8, which the token reading turns into
    // U+FFFD.
    if (code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR ||
        code == simdjson::UTF8_ERROR) {
      return ReadRecordsByTokens(text, listName, keyPath, out);
    }
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::Msg("unexpected end of JSON input");
    }
    return ReadError(code);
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
      out.others.insert_or_assign(std::string(field.key), FromTree(field.value));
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
