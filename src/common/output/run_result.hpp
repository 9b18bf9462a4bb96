#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "base/run_context.hpp"

namespace kavro::common {

/// What a bulk run (an upload or the download) came to, for its closing summary. The run fills
/// it as it goes; it is read once every task of the run has ended.
struct RunResult {
  std::string collection;  ///< the collection written into; "" for the download
  std::string version;     ///< the version written into; "" when none was (download, dry run)
  /// The counters of the report's "meta" member; empty when no report was written.
  std::map<std::string, std::uint64_t> counts;
  std::string report;          ///< the report's path, "" when no report was written
  std::string retryList;       ///< the retry list's path, "" when no key was left to do
  std::uint64_t keysLeft = 0;  ///< the keys of the retry list
  bool dryRun = false;
  /// Every input key settled: the run ended without an error, wrote its report and left
  /// nothing to do.
  bool complete() const { return !report.empty() && retryList.empty() && keysLeft == 0; }
};

/// The run's closing summary as one JSON document (keys sorted, a line end after it):
/// collection, version, counts, report and retry-list paths (null when none), "complete", and
/// `error`, the text of the error that ended the run ("" for none, shown as null).
std::string RunResultJson(const RunResult& result, const std::string& error);

/// Runs `command` in `run` as it is, or, with `json`, in the same run with standard output kept
/// for one document: what the command prints there goes to standard error, as does the message
/// of its outcome, and `document`, asked once the command has returned, is then the one thing
/// written on standard output of `run` (nothing when it returns "").
base::Outcome RunWithJson(bool json, const base::RunContext& run,
                          const std::function<base::Outcome(const base::RunContext&)>& command,
                          const std::function<std::string(const base::Outcome&)>& document);

/// The text of an outcome's message without its line end, for a JSON member.
std::string OutcomeText(const base::Outcome& outcome);

}  // namespace kavro::common
