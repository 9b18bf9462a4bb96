// Shell completion. The scripts stay thin and ask the program for every answer, so the
// candidates always come from the tree of the binary that is installed.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "cli/command.hpp"
#include "cli/layout.hpp"

namespace kavro::cli {
namespace {

const Option* findLong(const std::vector<const Command*>& scope, const std::string& name) {
  for (const Command* command : scope) {
    for (const auto& option : command->options()) {
      if (option->name() == name) return option.get();
    }
  }
  if (name.rfind("no-", 0) == 0) {
    const Option* inverted = findLong(scope, name.substr(3));
    if (inverted != nullptr && inverted->isBool()) return inverted;
  }
  return nullptr;
}

const Option* findShort(const std::vector<const Command*>& scope, char letter) {
  for (const Command* command : scope) {
    for (const auto& option : command->options()) {
      if (option->shortName() == letter) return option.get();
    }
  }
  return nullptr;
}

// The entries of the directory part of `typed` whose names start with its last part, with the
// directory part kept as typed; directories end in "/" so the user can go on into them. Names
// starting with a dot only when the typed part does.
std::vector<std::string> fileNames(const std::string& typed) {
  const size_t slash = typed.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  const std::string start = slash == std::string::npos ? typed : typed.substr(slash + 1);
  std::string where = directory.empty() ? "." : directory;
  // The shell leaves a leading "~/" to the program when it passes the word as typed.
  const char* home = std::getenv("HOME");
  if (where.rfind("~/", 0) == 0 && home != nullptr) where = home + where.substr(1);

  std::vector<std::string> out;
  std::error_code err;
  std::filesystem::directory_iterator entries(where, err);
  for (; !err && entries != std::filesystem::directory_iterator(); entries.increment(err)) {
    const std::string name = entries->path().filename().string();
    if (name.rfind(start, 0) != 0 || (name[0] == '.' && start.rfind('.', 0) != 0)) continue;
    // Candidates travel one a line.
    if (name.find('\n') != std::string::npos) continue;
    std::error_code typeErr;
    const bool isDirectory = entries->is_directory(typeErr);
    out.push_back(directory + name + (isDirectory ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The word as the program will receive it once the shell has removed its quoting: backslash
// escapes, single quotes and double quotes (where a backslash escapes only $ ` " \ and a line
// feed). The word is still being typed, so a quote left open runs to its end. Expansions are
// left as typed: completion must never run what the user wrote.
std::string dequote(const std::string& word) {
  std::string out;
  char open = 0;  // the quote the next byte is inside, 0 outside quotes
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (open == '\'') {
      if (c == '\'') {
        open = 0;
      } else {
        out += c;
      }
    } else if (c == '\\') {
      if (i + 1 == word.size()) break;  // an escape still to be typed
      const char next = word[i + 1];
      if (open == '"' && std::string_view("$`\"\\\n").find(next) == std::string_view::npos) {
        out += c;
        continue;
      }
      ++i;
      if (next != '\n') out += next;
    } else if (c == '"') {
      open = open == '"' ? 0 : '"';
    } else if (c == '\'' && open == 0) {
      open = '\'';
    } else {
      out += c;
    }
  }
  return out;
}

std::string scriptHeader(const Command& root, const std::string& how) {
  std::string out = "# " + root.name() + " shell completion. " + how + "\n# Completes:\n";
  ForEachVisible(root, [&](const Command& command) {
    out += "#   " + root.name() + " " + command.FullCommand() + "\n";
  });
  return out;
}

}  // namespace

std::vector<std::string> App::Complete(const std::vector<std::string>& typed, bool* files) const {
  if (files != nullptr) *files = false;
  // The shell hands the words over as typed, quotes and escapes included ("codes\ l",
  // "'codes l"); what they name is what they mean once unquoted.
  std::vector<std::string> words;
  words.reserve(typed.size());
  for (const std::string& word : typed) words.push_back(dequote(word));
  const std::string typing = words.empty() ? "" : words.back();
  // Follow the words before the one being typed as the parser would; anything it would refuse
  // ends the completion with no candidates.
  std::vector<const Command*> scope = {&root_};
  const Command* command = &root_;
  const Command* helpTarget = &root_;
  size_t nextArgument = 0;
  const Option* valueOf = nullptr;
  bool optionsEnded = false;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    if (valueOf != nullptr) {
      // bash splits "--packages=b" into "--packages", "=" and "b": the value is still to come.
      if (word != "=" || words[i - 1].rfind("--", 0) != 0) valueOf = nullptr;
      continue;
    }
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && word.size() > 1 && word[0] == '-') {
      if (word[1] == '-') {
        const size_t equals = word.find('=');
        const Option* option = findLong(scope, word.substr(2, equals - 2));
        if (option == nullptr) return {};
        if (!option->isBool() && equals == std::string::npos) valueOf = option;
        continue;
      }
      for (size_t letter = 1; letter < word.size(); ++letter) {
        const Option* option = findShort(scope, word[letter]);
        if (option == nullptr) return {};
        if (!option->isBool()) {
          if (letter + 1 == word.size()) valueOf = option;
          break;
        }
      }
      continue;
    }
    if (command == helpCommand_) {
      helpTarget = helpTarget->find(word);
      if (helpTarget == nullptr || helpTarget->hidden()) return {};
      continue;
    }
    if (!command->commands().empty()) {
      const Command* next = command->find(word);
      if (next == nullptr || next->hidden()) return {};
      command = next;
      scope.push_back(next);
      nextArgument = 0;
      continue;
    }
    if (nextArgument >= command->arguments().size()) return {};
    if (!command->arguments()[nextArgument]->repeatable()) ++nextArgument;
  }

  std::vector<std::string> out;
  auto offer = [&](const std::string& candidate) {
    if (candidate.rfind(typing, 0) == 0) out.push_back(candidate);
  };
  if (valueOf != nullptr) {
    for (const std::string& value : valueOf->suggestions()) offer(value);
    return out;
  }
  if (!optionsEnded && !typing.empty() && typing[0] == '-') {
    if (const size_t equals = typing.find('=');
        typing.rfind("--", 0) == 0 && equals != std::string::npos) {
      const Option* option = findLong(scope, typing.substr(2, equals - 2));
      if (option == nullptr) return {};
      for (const std::string& value : option->suggestions())
        offer(typing.substr(0, equals + 1) + value);
      return out;
    }
    for (const Command* level : scope) {
      for (const auto& option : level->options()) {
        if (!option->hidden()) offer("--" + option->name());
      }
    }
    return out;
  }
  const Command* below = command == helpCommand_ ? helpTarget : command;
  if (!below->commands().empty()) {
    for (const auto& sub : below->commands()) {
      if (!sub->hidden()) offer(sub->name());
    }
    if (command == helpCommand_ && helpTarget == &root_) {
      for (const std::string& topic : helpTopics_) {
        if (!topic.empty()) offer(topic);
      }
    }
    return out;
  }
  const auto& arguments = command->arguments();
  if (nextArgument < arguments.size() && arguments[nextArgument]->isFile()) {
    if (files != nullptr) *files = true;
    return fileNames(typing);
  }
  return out;
}

std::string App::CompletionScript(Shell shell) const {
  const std::string& name = root_.name();
  std::string function = "_" + name;
  std::replace_if(
      function.begin(), function.end(),
      [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');

  if (shell == Shell::Bash) {
    return scriptHeader(root_, "Load it with\n#   source <(" + name +
                                   " --completion-script-bash)\n# or install it as "
                                   "share/bash-completion/completions/" +
                                   name + ".") +
           function +
           "_complete() {\n"
           "  # One candidate a line, taken as it is: a value such as \"*\" must not be globbed.\n"
           "  mapfile -t COMPREPLY < <(\"${COMP_WORDS[0]}\" --completion-bash "
           "\"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null)\n"
           "  # An empty first line says that file names follow: readline then quotes them as\n"
           "  # it does for ls (blanks, quotes and the like escaped, or inside the quote the\n"
           "  # word was begun with).\n"
           "  if [[ ${#COMPREPLY[@]} -gt 0 && -z ${COMPREPLY[0]} ]]; then\n"
           "    COMPREPLY=(\"${COMPREPLY[@]:1}\")\n"
           "    compopt -o filenames 2>/dev/null\n"
           "  fi\n"
           "  # A directory is a step on the way to a file: no blank after it.\n"
           "  if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]]; then\n"
           "    compopt -o nospace 2>/dev/null\n"
           "  fi\n"
           "  return 0\n"
           "}\n"
           "complete -F " +
           function + "_complete " + name + "\n";
  }
  return "#compdef " + name + "\n" +
         scriptHeader(root_, "Install it as " + function +
                                 " in a directory of $fpath, or load it with\n#   source <(" +
                                 name + " --completion-script-zsh)") +
         function +
         "() {\n"
         "  local -a candidates\n"
         "  local candidate\n"
         "  local -a kind\n"
         "  candidates=(\"${(@f)$(\"${words[1]}\" --completion-bash \"${(@)words[2,CURRENT]}\" "
         "2>/dev/null)}\")\n"
         "  # An empty first line says that file names follow: compadd -f treats them as zsh\n"
         "  # treats the names it completes for ls.\n"
         "  [[ ${#candidates[@]} -gt 0 && -z ${candidates[1]} ]] && kind=(-f)\n"
         "  for candidate in \"${candidates[@]}\"; do\n"
         "    [[ -n $candidate ]] || continue\n"
         "    if [[ $candidate == */ ]]; then\n"
         "      compadd \"${kind[@]}\" -S '' -- \"$candidate\"\n"
         "    else\n"
         "      compadd \"${kind[@]}\" -- \"$candidate\"\n"
         "    fi\n"
         "  done\n"
         "}\n"
         "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
         "  " +
         function +
         " \"$@\"\n"
         "else\n"
         "  compdef " +
         function + " " + name +
         "\n"
         "fi\n";
}

}  // namespace kavro::cli
