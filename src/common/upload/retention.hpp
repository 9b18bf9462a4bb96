#pragma once

#include <iosfwd>
#include <string>

#include "base/error.hpp"
#include "common/args/args.hpp"
#include "common/request/client.hpp"
#include "common/request/customdata.hpp"

namespace kavro::common {

/// At most this many enabled versions stay besides the one just created.
inline constexpr std::size_t kMaxEnabledVersions = 2;

/// Version retention after a new version was made: `customDataInfo` lists the versions newest
/// first, the new one first. When the newest is not "new", prints "Latest version is in status
/// %s, not new" and gives `enabled` false without an error. Otherwise deletes the oldest
/// enabled, non-active versions above kMaxEnabledVersions (after asking on `answers` unless
/// `forceDelete`; a refusal gives false without an error and changes nothing), then sets the
/// newest version to "enabled". `enabled` is true only when the upload may go on. A failed
/// deletion or enabling is returned; deletions done before it stay done.
base::Error EnableLatestVersion(const KavroApiClient& apiClient, const GlobalArgs& args,
                                bool forceDelete, const KACustomDataResponse& customDataInfo,
                                const std::string& collection, bool& enabled,
                                std::istream& answers);

}  // namespace kavro::common
