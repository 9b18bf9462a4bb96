// The hidden documentation flags and the manual page. Everything is generated from the command
// tree, so a new command or flag reaches the long help, the manual page and the completion
// without a second list to keep in step.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "cli/command.hpp"
#include "cli/layout.hpp"

namespace kavro::cli {
namespace {

// Text for a roff line: backslashes escaped, and a leading dot or quote kept from being read as
// a request. In `code` (flags, commands, synopsis) dashes are minus signs, so they copy and
// search as typed.
std::string roff(const std::string& text, bool code = false) {
  // In roff, '\e' prints a backslash, and '\-' prints a minus sign where a bare '-' may become a
  // hyphen. For example, '--dry-run' in code mode becomes '\-\-dry\-run'.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && code) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // The zero-width '\&' in front stops a leading '.' or a quote from being read as a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A macro argument: quoted, so blanks stay inside it, with its own double quotes escaped.
std::string roffArgument(const std::string& text) {
  // The text goes through roff in code mode first, so dashes inside the quotes also become minus
  // signs.
  std::string out = "\"";
  for (char c : roff(text, true)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Writes one tagged paragraph (.TP). The tag is the bold short and long names plus an italic
// placeholder, and the help follows it. 'Required.' and the environment variable go on lines of
// their own after .br breaks.
std::string manFlag(const Option& option) {
  std::string label;
  if (option.shortName() != 0) label = fmt::format("\\fB\\-{}\\fR, ", option.shortName());
  label += fmt::format("\\fB\\-\\-{}\\fR", roff(option.name(), true));
  if (!option.isBool()) label += fmt::format("=\\fI{}\\fR", roff(option.placeHolder(), true));
  if (option.repeatable()) label += " ...";
  std::string out = fmt::format(".TP\n{}\n{}\n", label, roff(option.help()));
  if (option.required()) out += ".br\nRequired.\n";
  if (!option.envar().empty()) {
    out += fmt::format(".br\nEnvironment variable: \\fB{}\\fR.\n", roff(option.envar(), true));
  }
  return out;
}

// Hidden options are left out. Arguments come after the options and use their manHelp text rather
// than the short help.
std::string manFlags(const Command& command) {
  std::string out;
  for (const auto& option : command.options()) {
    if (!option->hidden()) out += manFlag(*option);
  }
  for (const auto& argument : command.arguments()) {
    out += fmt::format(".TP\n\\fI{}\\fR\n{}\n", roff(ArgumentLabel(*argument), true),
                       roff(argument->manHelp()));
  }
  return out;
}

// An untagged entry becomes a plain paragraph (.PP). A tagged entry becomes a .TP whose tag is set
// in bold.
std::string manEntries(const ManSection& section) {
  std::string out;
  for (const auto& [tag, text] : section.entries) {
    out += tag.empty() ? ".PP\n" : fmt::format(".TP\n\\fB{}\\fR\n", roff(tag, true));
    out += fmt::format("{}\n", roff(text));
  }
  return out;
}

}  // namespace

// All four are hidden booleans on the root, so they parse on any command line but stay out of the
// help. Their addresses are kept so that documentation() can recognise them.
void App::declareDocumentation() {
  auto declare = [&](const char* name, const char* help) {
    Option& option = root_.Flag(name, help).Hidden();
    option.Bool();
    return &option;
  };
  helpLongFlag_ = declare("help-long", "Generate long help.");
  helpManFlag_ = declare("help-man", "Generate a man page.");
  bashScriptFlag_ = declare("completion-script-bash", "Generate completion script for bash.");
  zshScriptFlag_ = declare("completion-script-zsh", "Generate completion script for ZSH.");
}

// The option is compared by address with the declared flags. Any other option returns false, so
// the caller moves on to its next check. The long help gives a Help outcome, while the man page
// and the completion scripts give Print.
bool App::documentation(const Option& option, ParseResult& result) const {
  const Option* flag = &option;
  if (flag == helpLongFlag_) {
    result.outcome = ParseResult::Outcome::Help;
    result.text = LongUsage(width_);
  } else if (flag == helpManFlag_) {
    result.outcome = ParseResult::Outcome::Print;
    result.text = ManPage();
  } else if (flag == bashScriptFlag_ || flag == zshScriptFlag_) {
    result.outcome = ParseResult::Outcome::Print;
    result.text = CompletionScript(flag == bashScriptFlag_ ? Shell::Bash : Shell::Zsh);
  } else {
    return false;
  }
  return true;
}

std::string App::HelpTopic(const std::string& topic, int width) const {
  auto named = std::find(helpTopics_.begin(), helpTopics_.end(), topic);
  if (topic.empty() || named == helpTopics_.end()) return {};
  // helpTopics_ and manSections_ are read as parallel lists: a topic's index is also its section's
  // index.
  const auto found = manSections_.begin() + (named - helpTopics_.begin());
  size_t tagWidth = 0;
  // The untagged paragraphs belong to the page: a topic is its table.
  for (const auto& [tag, text] : found->entries) tagWidth = std::max(tagWidth, tag.size());
  // The indent matches the format below: two spaces, the tag padded to tagWidth, then two more
  // spaces. For example, at width 80 with a longest tag of 3, the indent is 7 and the text gets 73
  // columns. Widths below 40 are treated as 40.
  const size_t indent = 2 + tagWidth + 2;
  const size_t room = static_cast<size_t>(std::max(width, 40)) - indent;
  std::string out = found->title + "\n";
  for (const auto& [tag, text] : found->entries) {
    if (tag.empty()) continue;
    const std::vector<std::string> lines = Wrap(text, room);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Only the first wrapped line carries the tag. Continuation lines get blank padding of the
      // same width.
      const std::string label = i == 0 ? tag : "";
      out += fmt::format("  {:<{}}  {}\n", label, tagWidth, lines[i]);
    }
  }
  return out;
}

std::string App::ManPage() const {
  const std::string& name = root_.name();
  // The DESCRIPTION and ENVIRONMENT sections are merged into the generated sections of the same
  // name and skipped in the final loop. All other sections are appended unchanged.
  auto extra = [&](const std::string& title) -> const ManSection* {
    auto found = std::find_if(manSections_.begin(), manSections_.end(),
                              [&](const ManSection& s) { return s.title == title; });
    return found == manSections_.end() ? nullptr : &*found;
  };
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string summaryLine = root_.help();
  // The NAME line reads 'name \- summary', so a closing period on the help is dropped.
  if (!summaryLine.empty() && summaryLine.back() == '.') summaryLine.pop_back();

  std::string out = fmt::format(".TH {} 1 \"\" {} \"User Commands\"\n", roffArgument(upper),
                                roffArgument(name + " " + version_));
  out += fmt::format(".SH NAME\n{} \\- {}\n", roff(name, true), roff(summaryLine));

  out += ".SH SYNOPSIS\n.nf\n";
  out += fmt::format("\\fB{}\\fR{} <command> [<args> ...]\n", roff(name, true),
                     roff(Summary(root_), true));
  // The synopsis has one line for the application and one for each visible command that has no
  // subcommands. The .nf and .fi requests keep these lines unfilled.
  ForEachVisible(root_, [&](const Command& command) {
    if (!command.commands().empty()) return;
    out += fmt::format("\\fB{}\\fR {}\n", roff(name, true),
                       roff(command.FullCommand() + Summary(command), true));
  });
  out += ".fi\n";

  out += fmt::format(".SH DESCRIPTION\n{}\n", roff(root_.help()));
  if (const ManSection* section = extra("DESCRIPTION")) out += manEntries(*section);

  out += ".SH OPTIONS\n" + manFlags(root_);

  out += ".SH COMMANDS\n";
  ForEachVisible(root_, [&](const Command& command) {
    out += fmt::format(".SS {}\n{}\n", roffArgument(command.FullCommand() + Summary(command)),
                       roff(command.help()));
    out += manFlags(command);
  });

  // Every variable an option reads, hidden options included: the variable itself is a public
  // way in even where the flag is not.
  out += ".SH ENVIRONMENT\n";
  // Variables are collected by name, so a variable shared by several options is listed once. It
  // takes the help of the first option reached: the root first, then depth first in declaration
  // order.
  std::set<std::string> listed;
  std::function<void(const Command&)> environment = [&](const Command& command) {
    for (const auto& option : command.options()) {
      if (option->envar().empty() || !listed.insert(option->envar()).second) continue;
      out +=
          fmt::format(".TP\n\\fB{}\\fR\n{}\n", roff(option->envar(), true), roff(option->help()));
    }
    for (const auto& sub : command.commands()) environment(*sub);
  };
  environment(root_);
  if (const ManSection* section = extra("ENVIRONMENT")) out += manEntries(*section);

  for (const ManSection& section : manSections_) {
    if (section.title == "DESCRIPTION" || section.title == "ENVIRONMENT") continue;
    out += fmt::format(".SH {}\n{}", roffArgument(section.title), manEntries(section));
  }
  return out;
}

}  // namespace kavro::cli
