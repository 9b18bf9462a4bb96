#pragma once

#include <string>

#include "base/outcome.hpp"
#include "base/run_context.hpp"
#include "common/args/args.hpp"
#include "common/request/config.hpp"

namespace kavro::common {
struct CollectionType;
}  // namespace kavro::common

// The commands every collection type has that make one call on a collection of the service:
// each is declared under the type's command with its flags and its entry (DeclareX runs ExecuteX
// with the run configuration made from the global options), and each prints the header, makes
// its call, and prints the answer. With --json, status, list-versions and count print the answer
// as one JSON document on standard output instead, and their failures on standard error, leaving
// standard output empty.
namespace kavro::collection {

// Each declares its command under `parent` (the type's command), with its flags and its entry,
// and returns the option record; `type` outlives the tree.
common::Declared<common::StatusArgs> DeclareStatus(cli::Command& parent,
                                                   const common::GlobalArgs& global,
                                                   const common::CollectionType& type);
common::Declared<common::ListVersionsArgs> DeclareListVersions(cli::Command& parent,
                                                               const common::GlobalArgs& global,
                                                               const common::CollectionType& type);
common::Declared<common::VersionCountArgs> DeclareCount(cli::Command& parent,
                                                        const common::GlobalArgs& global,
                                                        const common::CollectionType& type);
common::Declared<common::ChangeActiveVersionArgs> DeclareChangeActiveVersion(
    cli::Command& parent, const common::GlobalArgs& global, const common::CollectionType& type);
common::Declared<common::ChangeVersionStatusArgs> DeclareChangeVersionStatus(
    cli::Command& parent, const common::GlobalArgs& global, const common::CollectionType& type);

/// The `status` command: prints "Collection: <name>" and the status block of the first
/// progress item on standard output (nothing for an empty list). On failure the outcome
/// is the error on standard error, status 1.
base::Outcome ExecuteStatus(const common::KAConf& conf, const common::StatusArgs& args,
                            const std::string& collectionType, const base::RunContext& run);

/// The `list-versions` command: the collection line, the title line and one coloured line
/// per version on standard output, deleted ones only with --all-versions. On failure the outcome
/// is a fatal log line, status 1.
base::Outcome ExecuteListVersions(const common::KAConf& conf, const common::ListVersionsArgs& args,
                                  const std::string& collectionType, const base::RunContext& run);

/// The `count` command: the labels (unless silent) and the item count of one version on
/// standard error. On failure the outcome is the error on standard output, status 1.
base::Outcome ExecuteVersionCount(const common::KAConf& conf, const common::VersionCountArgs& args,
                                  const std::string& collectionType, const base::RunContext& run);

/// The `change-active-version` command: one success line on standard output (also when
/// silent); on failure the outcome is the error on standard output, status 1
/// (a fatal log line when the change cannot even be formed).
base::Outcome ExecuteChangeActiveVersion(const common::KAConf& conf,
                                         const common::ChangeActiveVersionArgs& args,
                                         const std::string& collectionType,
                                         const base::RunContext& run);

/// The `change-version-status` command: one success line on standard output (also when
/// silent); on failure the outcome is the error on standard output, status 1
/// (a fatal log line when the change cannot even be formed).
base::Outcome ExecuteChangeVersionStatus(const common::KAConf& conf,
                                         const common::ChangeVersionStatusArgs& args,
                                         const std::string& collectionType,
                                         const base::RunContext& run);

}  // namespace kavro::collection
