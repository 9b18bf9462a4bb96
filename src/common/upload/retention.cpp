#include "common/upload/retention.hpp"

#include <fmt/format.h>

#include <sstream>
#include <vector>

#include "base/console.hpp"
#include "common/upload/confirmation.hpp"

namespace kavro::common {
namespace {

// The service always lists the version it just made; an empty list means there is nothing
// that could be enabled, and uploading without a version would write into an unknown one.
base::Error noVersions(const std::string& collection) {
  return base::Error::Msg(fmt::format("Collection '{}' lists no versions", collection));
}

// The status check of the newest version; false (after its message) when it is not "new".
bool latestIsNew(base::Console& console, const KACustomDataVersion& latest) {
  if (latest.Status == "new") return true;
  console.Out(fmt::format("Latest version is in status {}, not new\n", latest.Status));
  return false;
}

}  // namespace

base::Error PlanRetention(const base::RunContext& run, const GlobalArgs& args, bool forceDelete,
                          const std::vector<KACustomDataVersion>& versions, RetentionPlan& out) {
  out = RetentionPlan{};
  base::Console& console = run.console;
  std::size_t enabledCount = 0;
  for (const KACustomDataVersion& version : versions) {
    if (version.Status == "enabled") ++enabledCount;
  }
  if (enabledCount > kMaxEnabledVersions) {
    if (!args.Silent) {
      console.Out(
          fmt::format("We have to delete {} versions\n", enabledCount - kMaxEnabledVersions));
      console.Out("These are the oldest, non-active versions:\n");
    }
    // Oldest first; an active version is kept and the next younger enabled one goes instead.
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
      if (enabledCount - out.doomed.size() <= kMaxEnabledVersions) break;
      if (it->Status == "enabled" && !it->Active) out.doomed.push_back(it->Version);
    }
    // Ids come from the service: every one is checked before the first change is made.
    for (const std::string& version : out.doomed) {
      if (base::Error err = CheckVersionId(version)) return err;
    }
    for (const std::string& version : out.doomed) {
      console.Out(fmt::format("\t{}\n", version));
    }
    if (!forceDelete) {
      // A run with no answers meets the end of its input at once.
      std::istringstream none;
      Confirmation answer =
          askForConfirmation(console, "Are you sure you want to delete these collections?",
                             run.answers != nullptr ? *run.answers : none);
      if (answer.error) {
        // Nothing has changed yet: say so, and how a run without a terminal gets past this.
        return base::Error::Abort(
            answer.error.text() +
            ": no answer, nothing was changed (unattended runs: use --force-delete to delete "
            "these versions without asking)");
      }
      if (!answer.yes) return {};
    }
  }
  out.goOn = true;
  return {};
}

base::Error ApplyRetention(const KavroApiClient& apiClient, const RetentionPlan& plan,
                           const KACustomDataResponse& customDataInfo,
                           const std::string& collection, bool& enabled) {
  enabled = false;
  const std::vector<KACustomDataVersion>& versions = customDataInfo.Item.Versions;
  if (versions.empty()) return noVersions(collection);
  const KACustomDataVersion& latest = versions.front();
  if (!latestIsNew(*apiClient.console, latest)) return {};
  // The new version's id comes from the service too: checked before the first deletion.
  if (base::Error err = CheckVersionId(latest.Version)) return err;
  for (const std::string& version : plan.doomed) {
    apiClient.console->Err(fmt::format("Deleting version  {}\n", version));
    if (base::Error err = ChangeVersionStatus(apiClient, collection, version, "deleted")) {
      return err;
    }
  }
  if (base::Error err = ChangeVersionStatus(apiClient, collection, latest.Version, "enabled")) {
    return err;
  }
  enabled = true;
  return {};
}

base::Error EnableLatestVersion(const base::RunContext& run, const KavroApiClient& apiClient,
                                const GlobalArgs& args, bool forceDelete,
                                const KACustomDataResponse& customDataInfo,
                                const std::string& collection, bool& enabled) {
  enabled = false;
  const std::vector<KACustomDataVersion>& versions = customDataInfo.Item.Versions;
  if (versions.empty()) return noVersions(collection);
  if (!latestIsNew(run.console, versions.front())) return {};
  RetentionPlan plan;
  if (base::Error err = PlanRetention(run, args, forceDelete, versions, plan)) return err;
  if (!plan.goOn) return {};
  return ApplyRetention(apiClient, plan, customDataInfo, collection, enabled);
}

}  // namespace kavro::common
