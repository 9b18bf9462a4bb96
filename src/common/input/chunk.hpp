#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/task_group.hpp"
#include "common/input/item.hpp"
#include "common/input/processor.hpp"

namespace kavro::common {

/// One upload chunk: items in input order; owned by the receiver once sent. With held log text
/// (InputProcessor::HoldLog), `Log` holds the lines of the rows read after the previous chunk's
/// last item and before this chunk's last item, for the receiver to write when it takes the
/// chunk; the lines after the input's last item come alone in a last chunk without items.
/// Otherwise a chunk is never empty and `Log` is empty.
struct Chunk : std::vector<CustomDataInputItem> {
  using std::vector<CustomDataInputItem>::vector;
  std::string Log;
};
using ChunkChannel = base::ChannelPtr<Chunk>;

/// Starts the byte-bounded chunker in `g` over `input` and returns its output (capacity 0) at
/// once. A chunk is closed before the item that would take its size plus the largest header
/// size seen so far above `maxBytes`; an item too big on its own travels alone. The output is
/// closed at the end of the input and on cancellation; a `maxBytes` below 1 is the task's error.
/// Held log text that can no longer travel with a chunk is written on `console`, which must
/// outlive the task.
ChunkChannel ChunkOfMaxBytes(base::TaskGroup& g, ItemChannel input, std::int64_t maxBytes,
                             base::Console& console);

}  // namespace kavro::common
