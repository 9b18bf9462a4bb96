#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/json/write.hpp"
#include "base/task_group.hpp"
#include "common/output/report_entry.hpp"
#include "common/output/run_result.hpp"

namespace kavro::common {

/// How a run ended, for a report task that must not judge it from the close of its channel
/// (a failing stage may close its outputs before its group has recorded the error): the
/// command sends true once its pipeline group has ended without an error, and closes the
/// channel on every way out, so a close without a value means the run failed.
using RunOutcome = base::ChannelPtr<bool>;

/// The status of an entry that takes a key back out of the report: the key went to the run's
/// retry list instead (never looked up, or never sent), so the report does not settle it. Sent
/// after the key's own entry; the key's item and the count of its first row are dropped, and
/// no later entry of the key brings it back.
inline constexpr std::string_view kLeftStatus = "left";

/// Starts the download report in `group`: collects the entries of `reportChan` until it is
/// closed, then writes {"items": key -> status, "meta": counters} to `reportPath` and, unless
/// `silent`, prints the summary on standard output of `console` (which must outlive the task).
/// Writes nothing when the run was cancelled and no item was found. With an `outcome`, it then
/// waits for the run's outcome and writes nothing for a failed run; `group` must then be another
/// group than the pipeline's. When `incomplete` is requested by then, "meta" says "complete":
/// false. A `result` gets the report's path and counters once it is written; it is the caller's to
/// read after `group` has ended.
void WriteDownloadReport(base::TaskGroup& group, base::ChannelPtr<ReportBatch> reportChan,
                         std::string reportPath, bool silent, base::Console& console,
                         RunOutcome outcome = nullptr, std::stop_token incomplete = {},
                         RunResult* result = nullptr);

/// Starts the custom-data report in `group`: the same for uploads, with {"errors": key ->
/// message, "items": key -> last status, "meta": status -> count and "input_size"}, and the
/// list of rejected keys printed even when `silent`. Writes nothing when the run was cancelled
/// and no entry arrived, nor when `discard` was requested by the time the channel closed (a run
/// whose input failed keeps no report). When `incomplete` is requested by the time the channel
/// closes, "meta" says "complete": false. A key's "duplicate" item is never replaced by the
/// service's verdict on its first row, whichever arrives first. `result` as for the download.
void WriteCustomDataReport(base::TaskGroup& group, base::ChannelPtr<ReportBatch> reportChan,
                           std::string reportPath, bool silent, base::Console& console,
                           std::stop_token discard = {}, std::stop_token incomplete = {},
                           RunResult* result = nullptr);

}  // namespace kavro::common
