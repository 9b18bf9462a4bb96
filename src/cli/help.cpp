// The help layouts. The compact one: a usage line, the help text, then "Flags:", "Args:" and
// "Commands:" sections, each a two-column list. The long one lists every command in full.
#include <algorithm>
#include <array>
#include <functional>
#include <sstream>

#include "cli/command.hpp"
#include "cli/layout.hpp"

namespace kavro::cli {

namespace {

// kIndent is the default left margin of a two-column list, and kPadding is the gap between its two
// columns.
constexpr size_t kIndent = 2;
constexpr size_t kPadding = 2;
// A left cell of 30 characters or more does not count toward the column width. Its help starts on
// the next line, so one long label does not push every other row's help to the right.
constexpr size_t kWideColumn = 30;  // left cells this wide get the help on the next line

}  // namespace

// Greedy word wrap; a word longer than the width stands on a line of its own.
std::vector<std::string> Wrap(const std::string& text, size_t width) {
  // Widths under 20 are raised to 20, so a zero width still yields usable lines. For example, at
  // width 20 the words 'configuration manager' take 13+1+7=21 characters, so 'manager' starts a
  // second line.
  width = std::max<size_t>(width, 20);
  // The list starts with one empty line. Empty or all-blank text therefore returns a single empty
  // string, which callers rely on when they read lines[0].
  std::vector<std::string> lines(1);
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    std::string& line = lines.back();
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(word);
    } else {
      if (!line.empty()) line.push_back(' ');
      line += word;
    }
  }
  return lines;
}

namespace {

using Row = std::array<std::string, 2>;

// Lays out rows as a label followed by wrapped help. The help column starts after the widest label
// shorter than kWideColumn. For example, labels '-v, --verbose' (13) and '--x' (3) at width 80
// give an offset of 2+13+2=17 and help wrapped to 63 columns. If the labels fill the whole width,
// helpWidth becomes 0 and Wrap raises it to 20.
std::string twoColumns(const std::vector<Row>& rows, size_t width, size_t indent = kIndent) {
  size_t left = 0;
  for (const Row& row : rows) {
    if (row[0].size() > left && row[0].size() < kWideColumn) left = row[0].size();
  }
  const std::string offset(indent + left + kPadding, ' ');
  const size_t helpWidth = width > left + kPadding + indent ? width - left - kPadding - indent : 0;
  std::string out;
  for (const Row& row : rows) {
    std::vector<std::string> lines = Wrap(row[1], helpWidth);
    std::string first = std::string(indent, ' ') + row[0];
    if (row[0].size() >= kWideColumn) {
      out += first + "\n";
      first = offset;
    } else {
      first.append(left - row[0].size() + kPadding, ' ');
    }
    first += lines[0];
    // Removes the padding that is left when the help is empty. For an all-blank line,
    // find_last_not_of returns npos, and npos+1 wraps to 0, so the line is cleared.
    first.erase(first.find_last_not_of(' ') + 1);
    out += first + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += offset + lines[i] + "\n";
  }
  return out;
}

// Only the root's own help option is ignored, because it applies on every usage line. An option
// named help on a subcommand still counts as a further flag.
bool isHelpFlag(const Option& option, const Command& owner) {
  return owner.parent() == nullptr && option.name() == "help";
}

}  // namespace

// Required options are spelled out even when hidden, with booleans written as '--[no-]name'. Every
// other visible option collapses into one '[<flags>]'. Each part gets a leading blank, so the
// result is either empty or starts with a space and can be appended straight after a command name.
std::string Summary(const Command& command) {
  std::vector<std::string> parts;
  bool furtherOptions = false;
  for (const auto& option : command.options()) {
    if (option->required()) {
      parts.push_back(option->isBool() ? "--[no-]" + option->name()
                                       : "--" + option->name() + "=" + option->placeHolder());
    } else if (!option->hidden() && !isHelpFlag(*option, command)) {
      furtherOptions = true;
    }
  }
  if (furtherOptions) parts.push_back("[<flags>]");
  for (const auto& argument : command.arguments()) {
    std::string text = "<" + argument->name() + ">";
    if (argument->repeatable()) text += "...";
    if (!argument->required()) text = "[" + text + "]";
    parts.push_back(text);
  }
  std::string out;
  for (const std::string& part : parts) out += " " + part;
  return out;
}

// The recursion runs only past the hidden check, so a hidden command's whole subtree is skipped.
void ForEachVisible(const Command& parent, const std::function<void(const Command&)>& visit) {
  for (const auto& command : parent.commands()) {
    if (command->hidden()) continue;
    visit(*command);
    ForEachVisible(*command, visit);
  }
}

// With alignLong set, four blanks stand in for '-x, ', so long names line up in a list where some
// options have short names, for example '-p, --packages=PKG ...' above '    --dry-run'.
std::string FlagLabel(const Option& option, bool alignLong) {
  std::string label;
  if (option.shortName() != 0) {
    label = std::string("-") + option.shortName() + ", --" + option.name();
  } else {
    label = alignLong ? "    --" : "--";
    label += option.name();
  }
  if (!option.isBool()) label.append("=").append(option.placeHolder());
  if (option.repeatable()) label += " ...";
  return label;
}

std::string ArgumentLabel(const Argument& argument) {
  std::string label = "<" + argument.name() + ">";
  return argument.required() ? label : "[" + label + "]";
}

namespace {

// Each level indents two more spaces than its parent. A hidden command and everything below it are
// left out.
void listCommands(const Command& parent, size_t depth, std::string& out) {
  for (const auto& command : parent.commands()) {
    if (command->hidden()) continue;
    out += std::string(depth * 2, ' ') + command->name() + Summary(*command) + "\n";
    listCommands(*command, depth + 1, out);
  }
}

bool hasVisibleCommands(const Command& command) {
  return std::any_of(command.commands().begin(), command.commands().end(),
                     [](const auto& c) { return !c->hidden(); });
}

}  // namespace

// Widths under 20 are raised to 20. Below the root, the usage line adds the command's full path
// after the application name.
std::string App::Usage(const Command& command, int width) const {
  const auto columns = static_cast<size_t>(std::max(width, 20));
  const bool isRoot = &command == &root_;
  std::string out = "usage: " + root_.name();
  if (!isRoot) out.append(" ").append(command.FullCommand());
  out += Summary(command);
  if (hasVisibleCommands(command)) out += " <command> [<args> ...]";
  out += "\n\n";
  if (!command.help().empty()) {
    for (const std::string& line : Wrap(command.help(), columns)) out += line + "\n";
    out += "\n";
  }

  // The options that apply here: the application's, then those of each command on the path.
  std::vector<const Command*> path;
  // Inserting at the front builds the path root first. The application's flags therefore head the
  // list, and the command's own flags come last.
  for (const Command* c = &command; c != nullptr; c = c->parent()) path.insert(path.begin(), c);
  std::vector<const Option*> options;
  for (const Command* c : path) {
    for (const auto& option : c->options()) {
      if (!option->hidden()) options.push_back(option.get());
    }
  }
  // This is computed over the whole list, so every long-only flag in it gets the same short-name
  // indent.
  const bool haveShort = std::any_of(options.begin(), options.end(),
                                     [](const Option* o) { return o->shortName() != 0; });
  if (!options.empty()) {
    std::vector<Row> rows;
    for (const Option* option : options)
      rows.push_back({FlagLabel(*option, haveShort), option->help()});
    out += "Flags:\n" + twoColumns(rows, columns) + "\n";
  }

  if (!command.arguments().empty()) {
    std::vector<Row> rows;
    for (const auto& argument : command.arguments()) {
      rows.push_back({ArgumentLabel(*argument), argument->help()});
    }
    out += "Args:\n" + twoColumns(rows, columns) + "\n";
  }

  if (hasVisibleCommands(command)) {
    out += "Commands:\n";
    size_t depth = 1;
    if (!isRoot) {
      out.append("  ").append(command.FullCommand()).append("\n");
      // Each ancestor adds one to the starting depth of 1. A direct child of the root gets depth
      // 2, so its subcommands sit four spaces in, under its own two-space heading.
      for (const Command* c = &command; c->parent() != nullptr; c = c->parent()) ++depth;
    }
    listCommands(command, depth, out);
    out += "\n";
  }
  return out;
}

// The compact layout of the application, whose command list is replaced by every visible
// command with its help, its own flags and its arguments.
std::string App::LongUsage(int width) const {
  const auto columns = static_cast<size_t>(std::max(width, 20));
  // Keeps the header, flags and arguments of the root's compact layout, and replaces everything
  // from 'Commands:' onward.
  std::string out = Usage(root_, width);
  out.erase(out.find("Commands:\n"));
  out += "Commands:\n";
  constexpr size_t kInner = 4;
  ForEachVisible(root_, [&](const Command& command) {
    out += "  " + command.FullCommand() + Summary(command) + "\n";
    // The help is wrapped 4 columns narrower to leave room for its indent. Empty help yields one
    // empty line, which is skipped.
    for (const std::string& line : Wrap(command.help(), columns - kInner)) {
      if (!line.empty()) out += std::string(kInner, ' ') + line + "\n";
    }
    out += "\n";
    std::vector<Row> rows;
    // Only the command's own options are listed, not its parents'. Whether to align long-only
    // flags is decided separately for each command.
    const bool haveShort = std::any_of(command.options().begin(), command.options().end(),
                                       [](const auto& o) { return o->shortName() != 0; });
    for (const auto& option : command.options()) {
      if (!option->hidden()) rows.push_back({FlagLabel(*option, haveShort), option->help()});
    }
    for (const auto& argument : command.arguments()) {
      rows.push_back({ArgumentLabel(*argument), argument->help()});
    }
    if (!rows.empty()) out += twoColumns(rows, columns, kInner) + "\n";
  });
  return out;
}

}  // namespace kavro::cli
