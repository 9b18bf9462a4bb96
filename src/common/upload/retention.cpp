#include "common/upload/retention.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/console.hpp"
#include "common/upload/confirmation.hpp"

namespace kavro::common {

base::Error EnableLatestVersion(const KavroApiClient& apiClient, const GlobalArgs& args,
                                bool forceDelete, const KACustomDataResponse& customDataInfo,
                                const std::string& collection, bool& enabled,
                                std::istream& answers) {
  enabled = false;
  const std::vector<KACustomDataVersion>& versions = customDataInfo.Item.Versions;
  // The service always lists the version it just made; an empty list means there is nothing
  // that could be enabled, and uploading without a version would write into an unknown one.
  if (versions.empty()) {
    return base::Error::Msg(fmt::format("Collection '{}' lists no versions", collection));
  }
  const KACustomDataVersion& latest = versions.front();
  if (latest.Status != "new") {
    base::console::Out(fmt::format("Latest version is in status {}, not new\n", latest.Status));
    return {};
  }

  std::size_t enabledCount = 0;
  for (const KACustomDataVersion& version : versions) {
    if (version.Status == "enabled") ++enabledCount;
  }
  if (enabledCount > kMaxEnabledVersions) {
    if (!args.Silent) {
      base::console::Out(
          fmt::format("We have to delete {} versions\n", enabledCount - kMaxEnabledVersions));
      base::console::Out("These are the oldest, non-active versions:\n");
    }
    // Oldest first; an active version is kept and the next younger enabled one goes instead.
    std::vector<const KACustomDataVersion*> doomed;
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
      if (enabledCount - doomed.size() <= kMaxEnabledVersions) break;
      if (it->Status == "enabled" && !it->Active) doomed.push_back(&*it);
    }
    // Ids come from the service: every one is checked before the first change is made.
    if (base::Error err = CheckVersionId(latest.Version)) return err;
    for (const KACustomDataVersion* version : doomed) {
      if (base::Error err = CheckVersionId(version->Version)) return err;
    }
    for (const KACustomDataVersion* version : doomed) {
      base::console::Out(fmt::format("\t{}\n", version->Version));
    }
    if (!forceDelete) {
      Confirmation answer =
          askForConfirmation("Are you sure you want to delete these collections?", answers);
      if (answer.error) return answer.error;
      if (!answer.yes) return {};
    }
    for (const KACustomDataVersion* version : doomed) {
      base::console::Err(fmt::format("Deleting version  {}\n", version->Version));
      if (base::Error err =
              ChangeVersionStatus(apiClient, collection, version->Version, "deleted")) {
        return err;
      }
    }
  }

  if (base::Error err = ChangeVersionStatus(apiClient, collection, latest.Version, "enabled")) {
    return err;
  }
  enabled = true;
  return {};
}

}  // namespace kavro::common
