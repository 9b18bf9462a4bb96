#include "people/input.hpp"

#include <string_view>
#include <utility>

#include "base/csv.hpp"

namespace kavro::people {

base::ChannelPtr<std::string> chunk(base::TaskGroup& g, common::ItemChannel input,
                                    std::int64_t size, CodesRead* read) {
  auto out = base::MakeChannel<std::string>(0);
  g.Go([input, out, size, read](std::stop_token stop) -> base::Error {
    base::CloseOnExit<std::string> closeOut(out);
    if (size < 1) return base::Error::Msg("Chunk size must be greater than 0");
    // The keys go straight into the joined text: no list of keys to build and join again.
    std::string joined;
    std::int64_t count = 0;
    auto send = [&] {
      count = 0;
      return out->Send(std::exchange(joined, std::string()), stop);
    };
    common::ItemBatch batch;
    while (input->Recv(batch)) {
      if (read != nullptr) read->count.fetch_add(batch.size(), std::memory_order_relaxed);
      for (const common::CustomDataInputItem& item : batch) {
        if (count > 0) joined += ',';
        // A code holding a comma stays one code for the lookup's count and its retry list.
        if (item.Key.view().find_first_of(",\"") == std::string_view::npos) {
          joined += item.Key;
        } else {
          base::AppendCsvField(joined, item.Key);
        }
        if (++count == size && !send()) return base::Cancelled();
      }
    }
    if (read != nullptr) read->all.store(true, std::memory_order_release);
    if (count > 0 && !send()) return base::Cancelled();
    return {};
  });
  return out;
}

}  // namespace kavro::people
