#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/outcome.hpp"
#include "base/run_context.hpp"

namespace kavro::cli {

/// The kinds of values an option or argument holds.
enum class ValueKind { Text, Bool, Level, Duration, Integer, EnumList, ExistingFile, TextList };

/// One option (flag) of a command. Declared with the builder methods, then given its storage by
/// one of the typed terminators (`String()`, `Bool()`, ...), which return a reference that stays
/// valid as long as the App lives.
class Option {
 public:
  Option(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  Option& Short(char letter) {
    short_ = letter;
    return *this;
  }
  Option& Required() {
    required_ = true;
    return *this;
  }
  Option& Hidden() {
    hidden_ = true;
    return *this;
  }
  Option& Default(std::string text) {
    default_ = std::move(text);
    return *this;
  }
  /// The environment variable that gives the value when the option is not typed; an empty
  /// variable counts as absent.
  Option& Envar(std::string name) {
    envar_ = std::move(name);
    return *this;
  }
  Option& PlaceHolder(std::string text) {
    placeholder_ = std::move(text);
    return *this;
  }
  /// Values that shell completion offers for this option; the parser does not check them.
  Option& Suggest(std::vector<std::string> values) {
    suggestions_ = std::move(values);
    return *this;
  }
  /// A check of the whole value, run after all values are set, only when the option was typed.
  Option& Validate(std::function<base::Error(const Option&)> check) {
    check_ = std::move(check);
    return *this;
  }
  /// A required option that is left out is also satisfied when `alternative` has a value, typed
  /// or from its environment variable. `alternative` must outlive the parse.
  Option& RequiredUnless(const Option& alternative) {
    alternative_ = &alternative;
    return *this;
  }

  std::string& String() {
    kind_ = ValueKind::Text;
    return text_;
  }
  bool& Bool() {
    kind_ = ValueKind::Bool;
    return flag_;
  }
  /// A switch that holds a level: typed, it is at least 1; from its environment variable, the
  /// variable's number ("2" -> 2, "0" -> 0), and 1 for any other text, so that "yes" or "true"
  /// turn it on rather than fail every command.
  std::int64_t& Level() {
    kind_ = ValueKind::Level;
    return integer_;
  }
  base::Duration& Duration() {
    kind_ = ValueKind::Duration;
    return duration_;
  }
  /// An integer read from any decimal floating-point notation, truncated toward zero.
  std::int64_t& Int64() {
    kind_ = ValueKind::Integer;
    return integer_;
  }
  /// A repeatable option whose every value must be one of `options`.
  std::vector<std::string>& Enums(std::vector<std::string> options) {
    kind_ = ValueKind::EnumList;
    enumOptions_ = std::move(options);
    return list_;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  char shortName() const { return short_; }
  bool required() const { return required_; }
  bool hidden() const { return hidden_; }
  /// Whether the option takes no value (a switch).
  bool isBool() const { return kind_ == ValueKind::Bool || kind_ == ValueKind::Level; }
  /// Whether the command line named the option; set by the parse.
  bool typed() const { return typed_; }
  bool repeatable() const { return kind_ == ValueKind::EnumList; }
  const std::vector<std::string>& list() const { return list_; }
  const std::string& envar() const { return envar_; }
  /// Whether the value is the declared default: neither typed nor taken from the environment.
  /// Filled by the parse, like the value.
  const bool& defaulted() const { return defaulted_; }
  /// The values completion offers: the accepted names of an enumeration, else the suggestions.
  const std::vector<std::string>& suggestions() const {
    return kind_ == ValueKind::EnumList ? enumOptions_ : suggestions_;
  }

  /// The value placeholder of the help layout.
  std::string placeHolder() const;

 private:
  friend class Parser;

  base::Error set(const std::string& value, bool invert);
  base::Error applyDefault();
  /// The value of the environment variable, when it is set and not empty.
  const char* fromEnvironment() const;

  std::string name_;
  std::string help_;
  char short_ = 0;
  bool required_ = false;
  bool hidden_ = false;
  std::optional<std::string> default_;
  std::string envar_;
  std::string placeholder_;
  std::function<base::Error(const Option&)> check_;
  const Option* alternative_ = nullptr;
  bool typed_ = false;
  std::vector<std::string> enumOptions_;
  std::vector<std::string> suggestions_;

  ValueKind kind_ = ValueKind::Text;
  std::string text_;
  bool defaulted_ = false;
  bool flag_ = false;
  base::Duration duration_{};
  std::int64_t integer_ = 0;
  std::vector<std::string> list_;
};

/// A positional argument of a command.
class Argument {
 public:
  Argument(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  Argument& Required() {
    required_ = true;
    return *this;
  }
  /// What the manual page says of the argument instead of its help text.
  Argument& ManHelp(std::string text) {
    manHelp_ = std::move(text);
    return *this;
  }

  /// Lets "-" stand for standard input where a path is expected.
  Argument& OrStdin() {
    orStdin_ = true;
    return *this;
  }
  /// A path that must exist and must not be a directory, checked when it is parsed.
  std::string& ExistingFile() {
    kind_ = ValueKind::ExistingFile;
    return text_;
  }
  /// Takes every remaining word.
  std::vector<std::string>& Strings() {
    kind_ = ValueKind::TextList;
    return list_;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::string& manHelp() const { return manHelp_.empty() ? help_ : manHelp_; }
  bool required() const { return required_; }
  bool repeatable() const { return kind_ == ValueKind::TextList; }
  bool isFile() const { return kind_ == ValueKind::ExistingFile; }

 private:
  friend class Parser;

  base::Error set(const std::string& value);

  std::string name_;
  std::string help_;
  std::string manHelp_;
  bool required_ = false;
  bool orStdin_ = false;
  ValueKind kind_ = ValueKind::Text;
  std::string text_;
  std::vector<std::string> list_;
};

/// What runs a selected command in the run's context: it prints what it prints while it runs and
/// returns how it ended, for main to print and exit with.
using Entry = std::function<base::Outcome(const base::RunContext&)>;

/// A command (or the application itself, the root): its options, arguments and sub-commands, in
/// the order of declaration, which is the order of the help layout. A command that the parser can
/// select (one without sub-commands) carries its entry.
class Command {
 public:
  Command(std::string name, std::string help, Command* parent)
      : name_(std::move(name)), help_(std::move(help)), parent_(parent) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& Sub(std::string name, std::string help);
  Option& Flag(std::string name, std::string help);
  Argument& Arg(std::string name, std::string help);
  Command& Hidden() {
    hidden_ = true;
    return *this;
  }
  /// Attaches what runs the command once the parser has selected it. The entry is called after
  /// the parse, so it may read the storage of every option declared before it.
  Command& Runs(Entry entry) {
    entry_ = std::move(entry);
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  bool hidden() const { return hidden_; }
  bool runnable() const { return static_cast<bool>(entry_); }
  /// Runs the entry; the command must be runnable (App::WithoutEntry lists those that are not).
  base::Outcome Run(const base::RunContext& run) const { return entry_(run); }
  const Command* parent() const { return parent_; }
  /// The command's words from the top, joined by blanks ("people download"); empty for the root.
  std::string FullCommand() const;

  const std::vector<std::unique_ptr<Option>>& options() const { return options_; }
  const std::vector<std::unique_ptr<Argument>>& arguments() const { return arguments_; }
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  Command* find(const std::string& word) const;

 private:
  std::string name_;
  std::string help_;
  Command* parent_;
  bool hidden_ = false;
  Entry entry_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::unique_ptr<Argument>> arguments_;
  std::vector<std::unique_ptr<Command>> commands_;
};

/// What a parse ended with.
struct ParseResult {
  enum class Outcome {
    Run,      ///< `command` is the selected command; run its entry
    Help,     ///< `text` holds the help layout; print it on standard error, exit 0
    Version,  ///< `text` holds the version line; print it on standard error, exit 0
    Print,    ///< `text` is for standard output (manual page, completion), exit 0
    Failed,   ///< `error` holds the parser's error text
  };
  Outcome outcome = Outcome::Failed;
  const Command* command = nullptr;
  std::string text;
  base::Error error;
};

/// A section of the manual page that the tree cannot tell: entries of a tag (may be empty) and
/// a plain-text paragraph. A section titled like a generated one ("DESCRIPTION",
/// "ENVIRONMENT") adds to it; the others follow the generated ones in the order added.
struct ManSection {
  std::string title;
  std::vector<std::pair<std::string, std::string>> entries;
};

enum class Shell { Bash, Zsh };

/// The application: the root command with the parser's own `--help`, `--version` and `help`,
/// and the hidden `--help-long`, `--help-man`, `--completion-script-bash`,
/// `--completion-script-zsh` and `--completion-bash <words>` (the last only as the first word).
class App {
 public:
  App(std::string name, std::string help);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  /// Declares the version text; adds the `--version` option.
  void Version(std::string text);

  Command& root() { return root_; }
  Command& Sub(std::string name, std::string help) {
    return root_.Sub(std::move(name), std::move(help));
  }
  Option& Flag(std::string name, std::string help) {
    return root_.Flag(std::move(name), std::move(help));
  }

  /// Parses the words that follow the program name. Reads the environment for options that
  /// declare a variable. Help is laid out for `width` columns (the terminal's on standard
  /// error). Call once.
  ParseResult Parse(const std::vector<std::string>& words, int width = 80);

  /// The help layout for `command` (the root for the application's own help).
  std::string Usage(const Command& command, int width) const;
  /// Every visible command with its own flags and arguments.
  std::string LongUsage(int width) const;

  /// The full names of the commands the parser can select that have no entry: a fault of the
  /// program's own tree, which main refuses to start with.
  std::vector<std::string> WithoutEntry() const;

  /// Adds a step that runs once every value is set and checked, before a command is selected:
  /// the place to settle values that depend on several options. Its error fails the parse.
  void AfterParse(std::function<base::Error()> step) { afterParse_.push_back(std::move(step)); }

  /// With a `helpTopic`, `help <topic>` prints the section's tagged entries as a plain-text
  /// table on standard error too.
  void AddManSection(ManSection section, std::string helpTopic = {}) {
    manSections_.push_back(std::move(section));
    helpTopics_.push_back(std::move(helpTopic));
  }
  /// The section of `topic` as `help <topic>` prints it; empty for no such topic.
  std::string HelpTopic(const std::string& topic, int width) const;
  /// The manual page in roff.
  std::string ManPage() const;

  /// A script for `shell` that asks the program for candidates through `--completion-bash`.
  std::string CompletionScript(Shell shell) const;
  /// The candidates for the last of `words` (the word being typed, possibly empty), given the
  /// words before it: sub-commands, long flags, values of a flag, files for a file argument.
  /// The words are taken as the shell passes them, quoting included; the candidates are
  /// unquoted. A word before it that the parser would refuse gives no candidates. `files`, when
  /// given, tells whether the candidates are file names (for the shell to quote as such).
  std::vector<std::string> Complete(const std::vector<std::string>& words,
                                    bool* files = nullptr) const;

 private:
  friend class Parser;

  Command root_;
  std::string version_;
  bool* helpFlag_ = nullptr;
  bool* versionFlag_ = nullptr;
  Command* helpCommand_ = nullptr;
  std::vector<std::string>* helpWords_ = nullptr;
  std::vector<ManSection> manSections_;
  std::vector<std::function<base::Error()>> afterParse_;
  std::vector<std::string> helpTopics_;  // one per section, empty for none
  int width_ = 80;                       // columns of the help, as given to Parse

  // The hidden documentation flags: declared on the root, answered before any value is checked.
  void declareDocumentation();
  bool documentation(const Option& option, ParseResult& result) const;
  const Option* helpLongFlag_ = nullptr;
  const Option* helpManFlag_ = nullptr;
  const Option* bashScriptFlag_ = nullptr;
  const Option* zshScriptFlag_ = nullptr;
};

/// Reads an integer in any decimal floating-point notation ("10.7" -> 10, "1e3" -> 1000,
/// "-2.9" -> -2). A value outside 64 bits is an error, never a wrap-around.
base::Error ParseInteger(const std::string& text, std::int64_t& out);

}  // namespace kavro::cli
