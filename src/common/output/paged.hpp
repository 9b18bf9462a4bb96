#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"

namespace kavro::common {

/// Starts the output writer in `group`: receives every item (the item's final compact JSON
/// text) from `items` until the channel is closed and drained, and writes them to `outputPath`
/// as one file (`pageSize` below 1) or as pages of `pageSize` items named "<base>.<n><ext>",
/// the last partial page taking the plain name when it is the only file. Prints the summary on
/// standard output of `console` (which must outlive the task) unless `silent`. The task's error is
/// a file's write error, or the group's cancellation when the run was cancelled and nothing was
/// pending.
void WriteOutput(base::TaskGroup& group, base::ChannelPtr<std::string> items,
                 std::string outputPath, std::int64_t pageSize, bool silent,
                 base::Console& console);

/// Whether the output writer, given `outputPath` and `pageSize`, may write to `path`: the
/// output path itself or, with pages, any page name beside it (see base::SameFile).
bool IsOutputFile(const std::string& outputPath, std::int64_t pageSize, const std::string& path);

/// A byte count as a short text: "999 bytes", "1.00 kb", "0.10 mb", "0.15 gb" (decimal units,
/// switching at a tenth of the next unit).
std::string bytesToHuman(std::uint64_t nBytes);

}  // namespace kavro::common
