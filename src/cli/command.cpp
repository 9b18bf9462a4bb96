/*
 * Builds and reads the command tree of the command-line layer. Commands own their options,
 * arguments and sub-commands through `unique_ptr`, so the references the builders return stay
 * valid as more are added. Options and arguments turn each word, environment variable or default
 * into typed storage through `set`. `ParseInteger` reads decimal floating-point text as a
 * truncated 64-bit integer.
 */
#include "cli/command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

namespace kavro::cli {

Command& Command::Sub(std::string name, std::string help) {
  // `this` becomes the child's parent, which `FullCommand` climbs; the heap allocation keeps the
  // returned reference valid when the vector grows.
  commands_.push_back(std::make_unique<Command>(std::move(name), std::move(help), this));
  return *commands_.back();
}

Option& Command::Flag(std::string name, std::string help) {
  options_.push_back(std::make_unique<Option>(std::move(name), std::move(help)));
  return *options_.back();
}

Argument& Command::Arg(std::string name, std::string help) {
  arguments_.push_back(std::make_unique<Argument>(std::move(name), std::move(help)));
  return *arguments_.back();
}

// The root contributes no word, so a first-level command yields just its own name.
std::string Command::FullCommand() const {
  if (parent_ == nullptr) return "";
  std::string above = parent_->FullCommand();
  return above.empty() ? name_ : above + " " + name_;
}

Command* Command::find(const std::string& word) const {
  for (const auto& command : commands_) {
    if (command->name() == word) return command.get();
  }
  return nullptr;
}

namespace {

// Walks the whole tree depth-first. Only leaves are checked, because a command with sub-commands
// is never selected and needs no entry.
void collectWithoutEntry(const Command& command, const Command* help,
                         std::vector<std::string>& out) {
  for (const auto& sub : command.commands()) {
    // `help` is answered by the parser itself.
    if (sub.get() == help) continue;
    if (sub->commands().empty() && !sub->runnable()) out.push_back(sub->FullCommand());
    collectWithoutEntry(*sub, help, out);
  }
}

}  // namespace

std::vector<std::string> App::WithoutEntry() const {
  std::vector<std::string> missing;
  collectWithoutEntry(root_, helpCommand_, missing);
  return missing;
}

std::string Option::placeHolder() const {
  if (!placeholder_.empty()) return placeholder_;
  // A declared default becomes the placeholder, quoted only for text options.
  if (default_) return kind_ == ValueKind::Text ? base::Quote(*default_) : *default_;
  std::string upper = name_;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

base::Error Option::set(const std::string& value, bool invert) {
  switch (kind_) {
    case ValueKind::Bool: flag_ = !invert; return {};
    case ValueKind::Level: {
      // Typed, the switch asks for the first level, or more when its variable does.
      const char* text = value.empty() ? fromEnvironment() : value.c_str();
      std::int64_t level = 1;
      if (text != nullptr && ParseInteger(text, level)) level = 1;
      if (value.empty()) level = std::max<std::int64_t>(level, 1);
      // The negated form forces 0; a negative number from the variable is clamped to 0.
      integer_ = invert ? 0 : std::max<std::int64_t>(level, 0);
      return {};
    }
    case ValueKind::Duration: return base::ParseDuration(value, duration_);
    case ValueKind::Integer: return ParseInteger(value, integer_);
    case ValueKind::EnumList:
      // A value is appended only after it is checked against the accepted names; repeats are kept.
      if (std::find(enumOptions_.begin(), enumOptions_.end(), value) == enumOptions_.end()) {
        return base::Error::Msg("enum value must be one of " + base::Join(enumOptions_, ",") +
                                ", got '" + value + "'");
      }
      list_.push_back(value);
      return {};
    default: text_ = value; return {};
  }
}

const char* Option::fromEnvironment() const {
  if (envar_.empty()) return nullptr;
  const char* value = std::getenv(envar_.c_str());
  return value != nullptr && *value != '\0' ? value : nullptr;
}

base::Error Option::applyDefault() {
  // The environment wins over the declared default, and only the default path marks the value as
  // defaulted.
  if (const char* value = fromEnvironment()) return set(value, false);
  if (default_) {
    defaulted_ = true;
    return set(*default_, false);
  }
  return {};
}

base::Error Argument::set(const std::string& value) {
  if (kind_ == ValueKind::TextList) {
    list_.push_back(value);
    return {};
  }
  // With `OrStdin`, "-" skips the check. `stat` follows links, so a link to a file passes.
  if (kind_ == ValueKind::ExistingFile && !(orStdin_ && value == "-")) {
    struct stat info {};
    if (::stat(value.c_str(), &info) != 0) {
      return base::Error::Msg("path '" + value + "' does not exist");
    }
    if (S_ISDIR(info.st_mode)) return base::Error::Msg("'" + value + "' is a directory");
  }
  text_ = value;
  return {};
}

base::Error ParseInteger(const std::string& text, std::int64_t& out) {
  auto invalid = [&] { return base::Error::Msg("invalid number " + base::Quote(text)); };
  auto tooLarge = [&] {
    return base::Error::Msg("number " + base::Quote(text) + " does not fit in 64 bits");
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Mantissa digits without the point, and how many of them stand before it.
  std::string digits;
  long long beforePoint = 0;
  bool seenPoint = false;
  size_t i = 0;
  // Collects every digit and drops the first point, so "1.5e2" gives digits "15" with one digit
  // before the point.
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (!seenPoint) ++beforePoint;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return invalid();
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Beyond a million the outcome no longer changes: zero or too large.
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == start) return invalid();
    if (negativeExponent) exponent = -exponent;
  }
  if (i != s.size()) return invalid();

  size_t firstNonZero = digits.find_first_not_of('0');
  // Any all-zero mantissa is 0, whatever the exponent.
  if (firstNonZero == std::string::npos) {
    out = 0;
    return {};
  }
  // The exponent shifts the point: for "1.5e2", 1 + 2 gives 3 integer digits. For "5e-1", 1 - 1
  // gives 0, so the result is 0.
  long long integerDigits = beforePoint + exponent;
  if (integerDigits <= 0) {
    out = 0;
    return {};
  }
  // This bounds the zero padding below before it is built.
  if (integerDigits > 40) return tooLarge();
  std::string whole = digits.substr(0, std::min<size_t>(digits.size(), integerDigits));
  // Pads with zeros up to the integer width and drops the fraction: "15" with width 3 becomes
  // "150".
  whole.append(static_cast<size_t>(integerDigits) - whole.size(), '0');
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.empty()) {
    out = 0;
    return {};
  }
  const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
  // For equal lengths, comparing the digit strings gives the numeric order.
  if (whole.size() > limit.size() || (whole.size() == limit.size() && whole > limit)) {
    return tooLarge();
  }
  std::uint64_t magnitude = std::stoull(whole);
  // Negating in unsigned arithmetic lets the magnitude 9223372036854775808 become the most
  // negative value without signed overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return {};
}

}  // namespace kavro::cli
