#include "common/input/chunk.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/console.hpp"

namespace kavro::common {
namespace {

// The open chunk is reserved for maxBytes / 1000 items so that appending rarely reallocates,
// but never more than this: the limit comes from the user.
constexpr std::int64_t kMaxReservedItems = 4096;

// Held log text beyond this, while the open chunk waits for its last item, is written at once
// instead: the lines of a long run of skipped rows would otherwise all be kept in memory, at
// the cost of their place among the uploads.
constexpr size_t kHeldLogBytes = 4 << 20;

// Sends `chunk`; when the send is cancelled, its log text is written at once rather than lost.
bool sendChunk(base::Console& console, const ChunkChannel& out, Chunk chunk, std::stop_token stop) {
  if (chunk.Log.empty()) return out->Send(std::move(chunk), stop);
  std::string log = chunk.Log;
  if (out->Send(std::move(chunk), stop)) return true;
  console.Err(log);
  return false;
}

}  // namespace

ChunkChannel ChunkOfMaxBytes(base::TaskGroup& g, ItemChannel input, std::int64_t maxBytes,
                             base::Console& console) {
  auto out = base::MakeChannel<Chunk>(0);
  g.Go([input, out, maxBytes, &console](std::stop_token stop) -> base::Error {
    base::CloseOnExit<Chunk> closeOut(out);
    if (maxBytes < 1) {
      return base::Error::Msg("ChunkOfMaxBytes must use a chunksize greater than 0");
    }
    const auto reserved = static_cast<size_t>(std::min(maxBytes / 1000, kMaxReservedItems));
    Chunk open;
    open.reserve(reserved);
    std::int64_t chunkBytes = 0;
    std::int64_t headerByteSize = 0;
    // Held log text of the rows after the open chunk's last item: it goes with the chunk that
    // takes the next item, which may be the next chunk.
    std::string after;
    auto cancelled = [&] {
      for (const std::string* text : {&open.Log, &after}) {
        if (!text->empty()) console.Err(*text);
      }
      return base::Cancelled();
    };
    ItemBatch batch;
    while (input->Recv(batch)) {
      size_t nextLog = 0;
      for (size_t i = 0; i < batch.size(); ++i) {
        CustomDataInputItem& item = batch[i];
        const std::int64_t itemBytes = item.sizeInBytes();
        headerByteSize = std::max(headerByteSize, item.headerSize());
        if (!open.empty() && chunkBytes + itemBytes + headerByteSize > maxBytes) {
          // The next chunk will likely take as many items as this one: room for them up front
          // spares the moves of a growing vector.
          const size_t taken = open.size();
          if (!sendChunk(console, out, std::move(open), stop)) {
            open = Chunk();
            return cancelled();
          }
          open = Chunk();
          open.reserve(std::max(reserved, taken + taken / 8));
          chunkBytes = 0;
        }
        for (; nextLog < batch.Logs.size() && batch.Logs[nextLog].Before <= i; ++nextLog) {
          after += batch.Logs[nextLog].Text;
        }
        if (!after.empty()) {
          open.Log += after;
          after.clear();
        }
        open.push_back(std::move(item));
        chunkBytes += itemBytes;
      }
      for (; nextLog < batch.Logs.size(); ++nextLog) after += batch.Logs[nextLog].Text;
      if (open.Log.size() + after.size() > kHeldLogBytes) {
        if (open.empty()) {
          // Every earlier chunk has been sent: the text can go on its own, in its place.
          Chunk alone;
          alone.Log = std::exchange(after, std::string());
          if (!sendChunk(console, out, std::move(alone), stop)) return cancelled();
        } else {
          if (!open.Log.empty()) console.Err(std::exchange(open.Log, std::string()));
          if (!after.empty()) console.Err(std::exchange(after, std::string()));
        }
      }
    }
    if (!open.empty() && !sendChunk(console, out, std::move(open), stop)) {
      open = Chunk();
      return cancelled();
    }
    if (!after.empty()) {
      Chunk tail;
      tail.Log = std::exchange(after, std::string());
      if (!sendChunk(console, out, std::move(tail), stop)) return base::Cancelled();
    }
    return {};
  });
  return out;
}

}  // namespace kavro::common
