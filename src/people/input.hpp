#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/duration.hpp"
#include "base/task_group.hpp"
#include "common/input/processor.hpp"

namespace kavro::people {

/// A tax code as the service knows it: white space (in the Unicode sense) trimmed at both ends.
std::string_view transformId(std::string_view id);

/// The input processor of the people commands: match field "kavroId", this package's key
/// transform; "not_found" as default status for the download, "valid" for the upload.
common::InputProcessor NewPersonInputProcessor(std::string inputFile,
                                               std::string defaultReportStatus, bool silent,
                                               base::Duration pbRefreshRate);

/// Starts the count-bounded chunker in `g` over `input` and returns its output (capacity 0) at
/// once: the keys of every `size` items joined by "," (no blanks, keys unchanged), the last
/// batch possibly shorter, never an empty one. The output is closed at the end of the input and
/// on cancellation; a `size` below 1 is the task's error.
base::ChannelPtr<std::string> chunk(base::TaskGroup& g, common::ItemChannel input,
                                    std::int64_t size);

}  // namespace kavro::people
