#pragma once

#include <cstdint>
#include <string>

#include "base/channel.hpp"
#include "base/task_group.hpp"
#include "common/input/processor.hpp"

namespace kavro::people {

/// Starts the count-bounded chunker in `g` over `input` and returns its output (capacity 0) at
/// once: the keys of every `size` items joined by "," (no blanks, keys unchanged), the last
/// batch possibly shorter, never an empty one. The output is closed at the end of the input and
/// on cancellation; a `size` below 1 is the task's error.
base::ChannelPtr<std::string> chunk(base::TaskGroup& g, common::ItemChannel input,
                                    std::int64_t size);

}  // namespace kavro::people
