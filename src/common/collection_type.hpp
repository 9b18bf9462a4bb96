#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"
#include "base/run_context.hpp"
#include "common/args/args.hpp"

namespace kavro::common {

struct KAConf;
struct CollectionType;

/// A command that only some collection types have: how it is declared, with its flags and its
/// entry, under the type's command.
struct DownloadCommand {
  Declared<DownloadArgs> (*declare)(cli::Command& parent, const GlobalArgs& global,
                                    const CollectionType& type);
};

/// Everything that tells one collection type from another. The command tree, the dispatch and
/// the API clients are built from these values alone, so a new type is one more value.
struct CollectionType {
  std::string command;         ///< its command in the tree: "people"
  std::string help;            ///< that command's help line
  std::string docType;         ///< the type as the service names it: "person"
  std::string lookupEndpoint;  ///< the lookup path after the base URL: "/v2/people"
  /// The members leading to the key of an item the service sends, outer first:
  /// {"base", "taxId"} for base.taxId.
  std::vector<std::string_view> itemKey;
  /// An input key as the service knows it.
  std::string_view (*transformKey)(std::string_view key);
  std::string uploadHelp;       ///< the help line of `upload`
  std::string uploadInputHelp;  ///< the help of upload's input argument
  char uploadVersionLetter;     ///< the short letter of upload's --version-id, 0 for none
  /// Declared before the commands every type has; null when the type has no download.
  const DownloadCommand* download = nullptr;
};

}  // namespace kavro::common
