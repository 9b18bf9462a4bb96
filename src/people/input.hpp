#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/channel.hpp"
#include "base/task_group.hpp"
#include "common/input/processor.hpp"

namespace kavro::people {

/// The codes the chunker has taken so far, for the download's progress bar: written by the
/// chunker only, read from any thread.
struct CodesRead {
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> all{false};  ///< the input has ended: `count` is final
};

/// Starts the count-bounded chunker in `g` over `input` and returns its output (capacity 0) at
/// once: the keys of every `size` items joined by "," (no blanks, keys unchanged), the last
/// batch possibly shorter, never an empty one. The output is closed at the end of the input and
/// on cancellation; a `size` below 1 is the task's error. A `read` counts the codes taken and
/// learns the end of the input; it must outlive the task.
base::ChannelPtr<std::string> chunk(base::TaskGroup& g, common::ItemChannel input,
                                    std::int64_t size, CodesRead* read = nullptr);

}  // namespace kavro::people
