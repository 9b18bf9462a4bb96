#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/run_context.hpp"
#include "common/args/args.hpp"
#include "common/request/client.hpp"
#include "common/request/customdata.hpp"

namespace kavro::common {

/// At most this many enabled versions stay besides the one just created.
inline constexpr std::size_t kMaxEnabledVersions = 2;

/// What version retention will do, settled before anything changes on the service.
struct RetentionPlan {
  /// False when the user refused the deletions: nothing may change.
  bool goOn = false;
  /// The versions to delete, oldest first.
  std::vector<std::string> doomed;
};

/// Works out from `versions` (newest first; the collection as it stands, or as it is after a
/// new version was made, which is "new" and so not counted) which enabled, non-active versions
/// above kMaxEnabledVersions go, oldest first. When there are any, prints "We have to delete %d
/// versions" and its second line (unless silent) and the list on the console of `run`, and asks
/// on its answers unless `forceDelete`. A refusal gives `goOn` false. When the answers end or
/// fail before an answer (or the run has none), the error aborts the run and names
/// --force-delete, the way to run without a terminal.
base::Error PlanRetention(const base::RunContext& run, const GlobalArgs& args, bool forceDelete,
                          const std::vector<KACustomDataVersion>& versions, RetentionPlan& out);

/// Retention once the new version exists: `customDataInfo` lists the versions newest first,
/// the new one first. When the newest is not "new", prints "Latest version is in status %s, not
/// new" and gives `enabled` false without an error, changing nothing. Otherwise deletes the
/// versions of `plan` ("Deleting version  <id>" on standard error before each), then sets the
/// newest version to "enabled". `enabled` is true only when the upload may go on. A failed
/// deletion or enabling is returned; deletions done before it stay done.
base::Error ApplyRetention(const KavroApiClient& apiClient, const RetentionPlan& plan,
                           const KACustomDataResponse& customDataInfo,
                           const std::string& collection, bool& enabled);

/// Both steps on the collection after a new version was made: the newest version's status is
/// looked at first, then the plan is made (asking on the answers of `run`) and applied. A
/// refusal gives `enabled` false without an error and changes nothing.
base::Error EnableLatestVersion(const base::RunContext& run, const KavroApiClient& apiClient,
                                const GlobalArgs& args, bool forceDelete,
                                const KACustomDataResponse& customDataInfo,
                                const std::string& collection, bool& enabled);

}  // namespace kavro::common
