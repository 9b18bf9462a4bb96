// The parser: words -> elements (options, arguments, commands, in typed order) -> help and
// version -> values -> required options -> option checks -> the selected command. Errors are
// reported in that order, so `--help` works on a command line that lacks its required options.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "cli/command.hpp"

namespace kavro::cli {

namespace {

// One command-line word on its way through the parser.
struct Token {
  std::string text;
  bool plain = false;  ///< never an option: after "--", or the value part of "--name=value"
};

// One recognised piece of the command line. Exactly one of option, argument or command is set.
// value holds the option's value, the argument's word or the command's name, and invert marks a
// '--no-' form.
struct Element {
  Option* option = nullptr;
  Argument* argument = nullptr;
  Command* command = nullptr;
  std::string value;
  bool invert = false;
};

// A lone '-' is treated as a word, not as an option.
bool looksLikeOption(const Token& token) {
  return !token.plain && token.text.size() > 1 && token.text[0] == '-';
}

}  // namespace

class Parser {
 public:
  // scope_ starts with the root and grows as commands are selected. This keeps the options of the
  // root and of every selected command within reach.
  explicit Parser(App& app) : app_(app), current_(&app.root_) { scope_.push_back(current_); }

  ParseResult run(const std::vector<std::string>& words);

 private:
  base::Error collect(std::vector<Token> tokens);
  base::Error takeLong(std::vector<Token>& tokens, size_t& next, const Token& token);
  base::Error takeShort(std::vector<Token>& tokens, size_t& next, const Token& token);
  base::Error takeWord(const Token& token);
  Option* findLong(const std::string& name) const;
  Option* findShort(char letter) const;
  bool helpOrVersion(ParseResult& result);
  base::Error setValues();
  base::Error checkRequired() const;

  App& app_;
  Command* current_;
  std::vector<Command*> scope_;  // the root and each selected command below it
  std::vector<Element> elements_;
  size_t nextArgument_ = 0;
  std::string surplus_;
  std::set<const Option*> typed_;
};

// Searches scope_ from the root down, so an option of an outer command shadows one of the same
// name further down. findShort follows the same order.
Option* Parser::findLong(const std::string& name) const {
  for (Command* command : scope_) {
    for (const auto& option : command->options()) {
      if (option->name() == name) return option.get();
    }
  }
  return nullptr;
}

Option* Parser::findShort(char letter) const {
  for (Command* command : scope_) {
    for (const auto& option : command->options()) {
      if (option->shortName() == letter) return option.get();
    }
  }
  return nullptr;
}

base::Error Parser::takeLong(std::vector<Token>& tokens, size_t& next, const Token& token) {
  std::string name = token.text.substr(2);
  // For example, '--level=-3' becomes '--level' followed by a plain '-3', so the value is taken
  // below even though it starts with a dash.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    // The value part stands as the next word, whatever it looks like.
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(next),
                  Token{name.substr(eq + 1), true});
    name.resize(eq);
  }
  const std::string typed = "--" + name;
  Option* option = findLong(name);
  bool invert = false;
  // The negated form is tried only when no option is literally named 'no-...', and only a boolean
  // option accepts it.
  if (option == nullptr && name.rfind("no-", 0) == 0) {
    option = findLong(name.substr(3));
    if (option != nullptr && !option->isBool()) option = nullptr;
    invert = option != nullptr;
  }
  if (option == nullptr) return base::Error::Msg("unknown long flag '" + typed + "'");
  Element element{option, nullptr, nullptr, "", invert};
  if (!option->isBool()) {
    // A separate value must not look like an option. '--out -v' is an error, while '--out -'
    // passes the lone dash as the value.
    if (next >= tokens.size() || looksLikeOption(tokens[next])) {
      return base::Error::Msg("expected argument for flag '" + typed + "'");
    }
    element.value = tokens[next++].text;
  }
  elements_.push_back(std::move(element));
  return {};
}

base::Error Parser::takeShort(std::vector<Token>& tokens, size_t& next, const Token& token) {
  // "-st TOKEN": boolean letters may be grouped; a letter that takes a value takes the rest of
  // the word, or the next word.
  for (size_t i = 1; i < token.text.size(); ++i) {
    const std::string typed = std::string("-") + token.text[i];
    Option* option = findShort(token.text[i]);
    if (option == nullptr) return base::Error::Msg("unknown short flag '" + typed + "'");
    if (option->isBool()) {
      elements_.push_back(Element{option, nullptr, nullptr, "", false});
      continue;
    }
    std::string value;
    if (i + 1 < token.text.size()) {
      value = token.text.substr(i + 1);
    } else if (next < tokens.size() && !looksLikeOption(tokens[next])) {
      value = tokens[next++].text;
    } else {
      return base::Error::Msg("expected argument for flag '" + typed + "'");
    }
    elements_.push_back(Element{option, nullptr, nullptr, std::move(value), false});
    return {};
  }
  return {};
}

base::Error Parser::takeWord(const Token& token) {
  // Once the current command has subcommands, every word must name one. Selecting a command adds
  // its options to the scope and restarts the argument count for its own arguments.
  if (!current_->commands().empty()) {
    Command* command = current_->find(token.text);
    if (command == nullptr) {
      return base::Error::Msg("expected command but got " + base::Quote(token.text));
    }
    elements_.push_back(Element{nullptr, nullptr, command, token.text, false});
    current_ = command;
    scope_.push_back(command);
    nextArgument_ = 0;
    return {};
  }
  const auto& arguments = current_->arguments();
  if (nextArgument_ < arguments.size()) {
    Argument* argument = arguments[nextArgument_].get();
    // A repeatable argument never advances the count, so it takes every later word.
    if (!argument->repeatable()) ++nextArgument_;
    elements_.push_back(Element{nullptr, argument, nullptr, token.text, false});
    return {};
  }
  // A word with no argument left to hold it is kept, which also stops collect. It is reported only
  // if no help or version request comes first.
  surplus_ = token.text;
  return {};
}

base::Error Parser::collect(std::vector<Token> tokens) {
  bool optionsEnded = false;
  size_t next = 0;
  while (next < tokens.size() && surplus_.empty()) {
    Token token = tokens[next++];
    // Only the first '--' ends options. Any later '--' is an ordinary word.
    if (!optionsEnded && !token.plain && token.text == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded) token.plain = true;
    base::Error err;
    if (!looksLikeOption(token)) {
      err = takeWord(token);
    } else if (token.text[1] == '-') {
      err = takeLong(tokens, next, token);
    } else {
      err = takeShort(tokens, next, token);
    }
    if (err) return err;
  }
  return {};
}

// Scans the elements in typed order, and the first help, documentation, version or help-command
// element decides. It runs on whatever collect gathered, even after a parse error. The help flag
// shows the usage of the deepest command selected, wherever the flag stands, so '--help db' and
// 'db --help' give the same page.
bool Parser::helpOrVersion(ParseResult& result) {
  for (const Element& element : elements_) {
    // "--no-help" and "--no-version" clear the switch like any "--no-" name: they ask for
    // nothing.
    if (element.invert) continue;
    if (element.option != nullptr && &element.option->flag_ == app_.helpFlag_) {
      result.outcome = ParseResult::Outcome::Help;
      result.text = app_.Usage(*current_, app_.width_);
      return true;
    }
    if (element.option != nullptr && !element.invert &&
        app_.documentation(*element.option, result)) {
      return true;
    }
    if (element.option != nullptr && &element.option->flag_ == app_.versionFlag_) {
      result.outcome = ParseResult::Outcome::Version;
      result.text = app_.version_ + "\n";
      return true;
    }
    if (element.command == app_.helpCommand_) {
      // A topic of its own ("help exit-codes") rather than a command's help.
      for (const Element& word : elements_) {
        if (word.argument == nullptr || &word.argument->list_ != app_.helpWords_) continue;
        std::string topic = app_.HelpTopic(word.value, app_.width_);
        if (topic.empty()) break;
        result.outcome = ParseResult::Outcome::Help;
        result.text = std::move(topic);
        return true;
      }
      const Command* target = &app_.root_;
      for (const Element& word : elements_) {
        if (word.argument == nullptr || &word.argument->list_ != app_.helpWords_) continue;
        target = target->find(word.value);
        if (target == nullptr) {
          result.outcome = ParseResult::Outcome::Failed;
          result.error = base::Error::Msg("expected command but got " + base::Quote(word.value));
          return true;
        }
      }
      result.outcome = ParseResult::Outcome::Help;
      result.text = app_.Usage(*target, app_.width_);
      return true;
    }
  }
  return false;
}

// Every typed option is marked first, so defaults go only to options in scope that were not typed.
// Values are then applied in typed order. A second value for a non-repeatable option fails, and a
// '--no-' form counts as a repeat of its option.
base::Error Parser::setValues() {
  for (const Element& element : elements_) {
    if (element.option == nullptr) continue;
    typed_.insert(element.option);
    element.option->typed_ = true;
  }
  for (Command* command : scope_) {
    for (const auto& option : command->options()) {
      if (!typed_.contains(option.get())) {
        if (base::Error err = option->applyDefault()) return err;
      }
    }
  }
  std::set<const Option*> seen;
  for (const Element& element : elements_) {
    if (element.option != nullptr) {
      if (seen.contains(element.option) && !element.option->repeatable()) {
        return base::Error::Msg("flag '" + element.option->name() + "' cannot be repeated");
      }
      seen.insert(element.option);
      if (base::Error err = element.option->set(element.value, element.invert)) return err;
    } else if (element.argument != nullptr) {
      if (base::Error err = element.argument->set(element.value)) return err;
    }
  }
  // The root is exempt, because when no command is selected, run shows the root usage instead.
  if (current_ != &app_.root_ && !current_->commands().empty()) {
    return base::Error::Msg("must select a subcommand of '" + current_->FullCommand() + "'");
  }
  return {};
}

base::Error Parser::checkRequired() const {
  for (Command* command : scope_) {
    for (const auto& option : command->options()) {
      if (!option->required() || typed_.contains(option.get())) continue;
      const Option* alternative = option->alternative_;
      // A required option is also satisfied by its environment variable, or by its alternative
      // being typed or set from the environment.
      const bool satisfied =
          option->fromEnvironment() != nullptr ||
          (alternative != nullptr &&
           (typed_.contains(alternative) || alternative->fromEnvironment() != nullptr));
      if (!satisfied) {
        return base::Error::Msg("required flag --" + option->name() + " not provided");
      }
    }
  }
  // Only the arguments of the selected command are checked.
  for (const auto& argument : current_->arguments()) {
    if (!argument->required()) continue;
    bool given = std::any_of(elements_.begin(), elements_.end(),
                             [&](const Element& e) { return e.argument == argument.get(); });
    if (!given) {
      return base::Error::Msg("required argument '" + argument->name() + "' not provided");
    }
  }
  return {};
}

ParseResult Parser::run(const std::vector<std::string>& words) {
  ParseResult result;
  std::vector<Token> tokens;
  tokens.reserve(words.size());
  for (const std::string& word : words) tokens.push_back(Token{word, false});

  // Parse errors are held back until help and version are handled, so a request for help still
  // works on a line that fails to parse.
  base::Error parseError = collect(std::move(tokens));
  if (helpOrVersion(result)) return result;
  result.outcome = ParseResult::Outcome::Failed;
  if (parseError) {
    result.error = parseError;
    return result;
  }
  if (!surplus_.empty()) {
    result.error = base::Error::Msg("unexpected argument '" + surplus_ + "'");
    return result;
  }
  if ((result.error = setValues())) return result;
  if ((result.error = checkRequired())) return result;
  // Each option's check runs once, in the order of its first typed occurrence, and only for
  // options that were typed.
  std::set<const Option*> checked;
  for (const Element& element : elements_) {
    const Option* option = element.option;
    if (option != nullptr && option->check_ && checked.insert(option).second) {
      if ((result.error = option->check_(*option))) return result;
    }
  }
  for (const auto& step : app_.afterParse_) {
    if ((result.error = step())) return result;
  }
  // A line that selects no command shows the root usage as help.
  if (current_ == &app_.root_) {
    result.outcome = ParseResult::Outcome::Help;
    result.text = app_.Usage(app_.root_, app_.width_);
    return result;
  }
  result.outcome = ParseResult::Outcome::Run;
  result.command = current_;
  return result;
}

App::App(std::string name, std::string help) : root_(std::move(name), std::move(help), nullptr) {
  // Every App gets the help flag, the help command and the documentation flags. The version flag
  // is added only when Version is called.
  helpFlag_ =
      &root_.Flag("help", "Show context-sensitive help (also try --help-long and --help-man).")
           .Bool();
  helpCommand_ = &root_.Sub("help", "Show help.");
  helpWords_ = &helpCommand_->Arg("command", "Show help on command.").Strings();
  declareDocumentation();
}

void App::Version(std::string text) {
  version_ = std::move(text);
  versionFlag_ = &root_.Flag("version", "Show application version.").Bool();
}

ParseResult App::Parse(const std::vector<std::string>& words, int width) {
  width_ = width;
  // The completion request must be the first word. The remaining words are the line being
  // completed, and the candidates are printed one per line.
  if (!words.empty() && words[0] == "--completion-bash") {
    ParseResult result;
    result.outcome = ParseResult::Outcome::Print;
    bool files = false;
    const std::vector<std::string> candidates = Complete({words.begin() + 1, words.end()}, &files);
    // The completion scripts read an empty first line as "file names follow".
    std::string text(files ? 1 : 0, '\n');
    for (const std::string& candidate : candidates) {
      text.append(candidate);
      text.push_back('\n');
    }
    result.text = std::move(text);
    return result;
  }
  return Parser(*this).run(words);
}

}  // namespace kavro::cli
