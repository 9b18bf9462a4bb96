#include "common/input/chunk.hpp"

#include <algorithm>
#include <utility>

namespace kavro::common {
namespace {

// The open chunk is reserved for maxBytes / 1000 items so that appending rarely reallocates,
// but never more than this: the limit comes from the user.
constexpr std::int64_t kMaxReservedItems = 4096;

}  // namespace

ChunkChannel ChunkOfMaxBytes(base::TaskGroup& g, ItemChannel input, std::int64_t maxBytes) {
  auto out = base::MakeChannel<Chunk>(0);
  g.Go([input, out, maxBytes](std::stop_token stop) -> base::Error {
    base::CloseOnExit<Chunk> closeOut(out);
    if (maxBytes < 1) {
      return base::Error::Msg("ChunkOfMaxBytes must use a chunksize greater than 0");
    }
    const auto reserved = static_cast<size_t>(std::min(maxBytes / 1000, kMaxReservedItems));
    Chunk open;
    open.reserve(reserved);
    std::int64_t chunkBytes = 0;
    std::int64_t headerByteSize = 0;
    ItemBatch batch;
    while (input->Recv(batch)) {
      for (CustomDataInputItem& item : batch) {
        const std::int64_t itemBytes = item.sizeInBytes();
        headerByteSize = std::max(headerByteSize, item.headerSize());
        if (!open.empty() && chunkBytes + itemBytes + headerByteSize > maxBytes) {
          // The next chunk will likely take as many items as this one: room for them up front
          // spares the moves of a growing vector.
          const size_t taken = open.size();
          if (!out->Send(std::move(open), stop)) return base::Cancelled();
          open = Chunk();
          open.reserve(std::max(reserved, taken + taken / 8));
          chunkBytes = 0;
        }
        open.push_back(std::move(item));
        chunkBytes += itemBytes;
      }
    }
    if (!open.empty() && !out->Send(std::move(open), stop)) return base::Cancelled();
    return {};
  });
  return out;
}

}  // namespace kavro::common
