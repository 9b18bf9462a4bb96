#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.hpp"
#include "cli/command.hpp"
#include "common/args/args.hpp"
#include "common/collection_type.hpp"

namespace kavro {

/// The program's version text.
inline const std::string kVersion = "0.3.3";

/// The commands of one collection type as declared in the tree, with their option records.
struct CollectionCommands {
  const common::CollectionType& type;
  cli::Command& command;
  std::optional<common::Declared<common::DownloadArgs>> download;  ///< where the type has one
  common::Declared<common::UploadArgs> upload;
  common::Declared<common::StatusArgs> status;
  common::Declared<common::ListVersionsArgs> listVersions;
  common::Declared<common::VersionCountArgs> count;
  common::Declared<common::ChangeActiveVersionArgs> changeActiveVersion;
  common::Declared<common::ChangeVersionStatusArgs> changeVersionStatus;
};

/// The whole command tree of kavro with the option record of every command, declared in the
/// order the help lists them, each command that can be selected with its entry attached. Built
/// once at start-up; the records and the entries refer to the parser's storage, so the tree must
/// outlive every use of them.
struct CommandTree {
  CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  /// The commands of the collection type whose command is `command` ("people"); null when no
  /// type has that command.
  const CollectionCommands* collection(std::string_view command) const;

  cli::App app;
  const common::GlobalArgs global;
  cli::Command& cavallo;
  cli::Command& ping;
  /// One per collection type, in the order of the help.
  std::vector<CollectionCommands> collections;

 private:
  void declareCollection(const common::CollectionType& type);
};

}  // namespace kavro
