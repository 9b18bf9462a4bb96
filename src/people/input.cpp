#include "people/input.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace kavro::people {
namespace {

// The batch size is the fixed 50 in practice; the cap only guards the reservation.
constexpr std::int64_t kMaxReservedKeys = 1024;

}  // namespace

std::string transformId(std::string_view id) { return std::string(base::TrimSpace(id)); }

common::InputProcessor NewPersonInputProcessor(std::string inputFile,
                                               std::string defaultReportStatus, bool silent,
                                               base::Duration pbRefreshRate) {
  common::InputProcessor processor;
  processor.TransformId = transformId;
  processor.Silent = silent;
  processor.InputFile = std::move(inputFile);
  processor.MatchFieldName = "kavroId";
  processor.DefaultReportStatus = std::move(defaultReportStatus);
  processor.PBRefreshRate = pbRefreshRate;
  return processor;
}

base::ChannelPtr<std::string> chunk(std::stop_token ctx, base::TaskGroup& g,
                                    common::ItemChannel input, std::int64_t size) {
  auto out = base::MakeChannel<std::string>(0);
  g.Go([ctx, &g, input, out, size](std::stop_token stop) -> base::Error {
    std::stop_callback link(ctx, [&g] { g.Cancel(); });
    base::CloseOnExit<std::string> closeOut(out);
    if (size < 1) return base::Error::Msg("Chunk size must be greater than 0");
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(std::min(size, kMaxReservedKeys)));
    auto send = [&] {
      std::string joined = base::Join(keys, ",");
      keys.clear();
      return out->Send(std::move(joined), stop);
    };
    common::ItemBatch batch;
    while (input->Recv(batch)) {
      for (common::CustomDataInputItem& item : batch) {
        keys.push_back(std::move(item.Key));
        if (static_cast<std::int64_t>(keys.size()) == size && !send()) return base::Cancelled();
      }
    }
    if (!keys.empty() && !send()) return base::Cancelled();
    return {};
  });
  return out;
}

}  // namespace kavro::people
