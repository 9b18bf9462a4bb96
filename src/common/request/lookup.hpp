#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "base/task_group.hpp"
#include "base/url.hpp"
#include "common/args/args.hpp"
#include "common/input/processor.hpp"
#include "common/request/client.hpp"

namespace kavro::common {

/// One page of a lookup: the envelope's fields with every item already in its final text
/// (compact, members sorted by name, numbers as received or in their shortest form) and its
/// key ("" for an item without a text at the key path).
struct KALookupPage {
  bool Error = false;
  std::string Message;
  std::string Code;
  KAMeta Meta;
  std::vector<std::string> Items;
  std::vector<std::string> Keys;
};

/// Decodes a lookup answer with the envelope's rules (case-blind keys, strict types; an item
/// that is neither an object nor null fails), turning each item into its final text on the way
/// and reading its key at `keyPath` (the collection type's item key, outer member first).
/// `reader` is the calling thread's own.
base::Error DecodeLookupPage(base::json::RecordListReader& reader, std::string_view body,
                             std::span<const std::string_view> keyPath, KALookupPage& out);

/// What the lookup leaves behind for its caller, to be read only after the task group's wait.
struct LookupTally {
  /// Per worker: the tax codes of the batches given up after every attempt failed.
  std::vector<std::int64_t> givenUpCodes;
  std::int64_t GivenUpCodes() const;
  /// When set, the batches left undone go there (one send per batch, "code1,code2,..."): the
  /// batches given up, and once `interrupted` is requested, the batch each worker had under
  /// way and every batch taken after it, without a lookup. Closed once every worker has ended;
  /// its reader must drain it to its close.
  base::ChannelPtr<std::string> leftover;
  std::stop_token interrupted;
  /// When set, with `leftover`: a fatal API error does not end the group; the worker keeps it
  /// in its slot of `fatalErrors` and requests `halt` (whose token is `interrupted`), so the
  /// batches left undone are listed as after an interrupt, and the caller ends with the error.
  std::stop_source* halt = nullptr;
  std::vector<base::Error> fatalErrors;
  /// The first of fatalErrors; none when every worker ended without one.
  base::Error FatalError() const;
  /// Set by the first answer of any status to any worker; read by every worker, hence atomic.
  /// Until it is set, a batch given up after every attempt failed without an answer ends the
  /// run: the service cannot be reached, and each further batch would only wait through the
  /// same attempts.
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
  /// The lookups under way at this moment; read by any thread, for what a stop waits for.
  std::atomic<int> inFlight{0};
  /// When set, advanced by the codes of each batch whose lookup has ended (found or not, or
  /// given up).
  base::ProgressBar* progress = nullptr;
};

/// One page with retries (`reader` is the worker's own): posts `params` and the token to the
/// client's download endpoint as its retry policy says, waiting the policy's wait × 2^attempt
/// (saturating) after each failed attempt; a wait ends with Cancelled() as soon as `ctx` is
/// cancelled.
/// On success every item goes to `output` (dropped with Cancelled() when the group is cancelled
/// first) and one "found" entry per item to `reportChan`; `count` is the answer's meta count, or
/// 0 when the page brought no item. A
/// fatal API error ends at once with that error; after the last failed attempt `count` is 0,
/// `givenUp` true and no error is returned, unless `answered` is given, still false, and the
/// last attempt got no answer: then the error names that attempt's transport failure.
/// Non-fatal API errors log "Got error, retrying: <error>", with a transport failure's own
/// reason (token masked) in place of the stand-in status text.
base::Error retryRequest(std::stop_token ctx, const KavroApiClient& client,
                         base::json::RecordListReader& reader, const base::Values& params,
                         const base::ChannelPtr<std::string>& output,
                         const ReportChannel& reportChan, std::int64_t& count, bool& givenUp,
                         std::atomic<bool>* answered = nullptr,
                         std::atomic<int>* inFlight = nullptr);

/// One worker: takes batches ("code1,code2,...") from `input` until it is closed and drained,
/// asking for pages at offsets 0, 50, ... while the offset is below the latest count. Adds the
/// codes of every batch given up to `givenUpCodes`, and sends the batches left undone to
/// `leftover` as LookupTally says, and advances `progress` by the codes of each batch whose
/// lookup ended. Returns the first fatal error, or, with a `halt`, keeps it in `fatal`,
/// requests `halt` and goes on as LookupTally says; a service that never answered (`answered`
/// as there; shared by every worker of a run) is such an error too.
base::Error requestWorker(std::stop_token ctx, const KavroApiClient& client,
                          base::ChannelPtr<std::string> input, const base::Values& params,
                          const base::ChannelPtr<std::string>& output,
                          const ReportChannel& reportChan, std::int64_t& givenUpCodes,
                          const base::ChannelPtr<std::string>& leftover = nullptr,
                          std::stop_token interrupted = {}, std::stop_source* halt = nullptr,
                          base::Error* fatal = nullptr, std::atomic<bool>* answered = nullptr,
                          std::atomic<int>* inFlight = nullptr,
                          base::ProgressBar* progress = nullptr);

/// Starts the client's numWorkers workers and the closing task in `g` and returns the items
/// channel (capacity 100) at once. The closing task waits for every worker, closes the items
/// channel, then calls `waitOtherReporters` (which must return once no other task can send on
/// `reportChan`) and closes `reportChan`. `tally` must outlive the group's wait.
base::ChannelPtr<std::string> RequestMaster(
    base::TaskGroup& g, std::shared_ptr<const KavroApiClient> client, const DownloadArgs& args,
    base::ChannelPtr<std::string> chunkedTaxIds, ReportChannel reportChan,
    std::function<void()> waitOtherReporters, LookupTally& tally);

}  // namespace kavro::common
