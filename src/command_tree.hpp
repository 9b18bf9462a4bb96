#pragma once

#include <string>

#include "cli/command.hpp"
#include "common/args/args.hpp"

namespace kavro {

/// The program's version text.
inline const std::string kVersion = "0.3.3";

/// The whole command tree of kavro with the option record of every command, declared in the
/// order the help lists them. Built once at start-up; the records refer to the parser's storage,
/// so the tree must outlive every use of them.
struct CommandTree {
  CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  cli::App app;
  const common::GlobalArgs global;
  cli::Command& cavallo;
  cli::Command& ping;
  cli::Command& people;
  const common::Declared<common::DownloadArgs> peopleDownload;
  const common::Declared<common::UploadArgs> peopleUpload;
  const common::Declared<common::StatusArgs> peopleStatus;
  const common::Declared<common::ListVersionsArgs> peopleListVersions;
  const common::Declared<common::VersionCountArgs> peopleCount;
  const common::Declared<common::ChangeActiveVersionArgs> peopleChangeActiveVersion;
  const common::Declared<common::ChangeVersionStatusArgs> peopleChangeVersionStatus;
  cli::Command& company;
  const common::Declared<common::UploadArgs> companyUpload;
  const common::Declared<common::StatusArgs> companyStatus;
  const common::Declared<common::ListVersionsArgs> companyListVersions;
  const common::Declared<common::VersionCountArgs> companyCount;
  const common::Declared<common::ChangeActiveVersionArgs> companyChangeActiveVersion;
  const common::Declared<common::ChangeVersionStatusArgs> companyChangeVersionStatus;
};

}  // namespace kavro
