#include "common/request/lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/retry.hpp"
#include "base/text.hpp"
#include "common/output/retry.hpp"

namespace kavro::common {
namespace {

// The page step equals the "limit" every lookup sends.
constexpr std::int64_t kPageStep = 50;

// A lookup answer judged like any envelope answer, its items in `page`; a plain 200 (the usual
// case) skips the tree decoding and goes straight to the item texts.
base::Error judgeLookup(const KavroApiClient& client, base::json::RecordListReader& reader,
                        const base::http::Response& response, const base::Error& transportError,
                        KALookupPage& page) {
  if (transportError || response.status != 200) {
    KAResponse envelope;
    if (base::Error err = client.handleApiResponse(&response, transportError, envelope)) {
      return err;
    }
  }
  if (DecodeLookupPage(reader, response.body, client.itemKey, page)) {
    page = KALookupPage{};
    page.Error = true;
    page.Message = "UnmarshalError";
    return NewApiError(400, false);
  }
  if (page.Error) return base::Error::Msg(page.Message);
  return {};
}

// One exchange and its judgement. `asked` is the wait a failed answer asks for before the next
// attempt, and `again` whether a failure is worth one (the lookup's retry rule). `failure` receives
// the transport failure's own reason, "" when the exchange went through; any answer at all sets
// `answered`.
base::Error performLookup(const KavroApiClient& client, base::json::RecordListReader& reader,
                          const base::Values& params, KALookupPage& page,
                          std::optional<base::Duration>& asked, bool& again, std::string& failure,
                          std::atomic<bool>* answered, std::stop_token abort) {
  base::http::Response response;
  base::Error transportError =
      client.postForm(client.downloadAddress(), params, response, std::move(abort));
  asked = AskedWait(response);
  failure = transportError ? client.masked(transportError.text()) : std::string();
  if (answered != nullptr && response.status != 0) answered->store(true);
  base::Error err = judgeLookup(client, reader, response, transportError, page);
  again = err && TriedAgain(Call::Lookup, FailureOf(response, transportError, err));
  return err;
}

std::int64_t distinctCodes(std::string_view batch) {
  std::vector<std::string> codes = BatchCodes(batch);
  std::sort(codes.begin(), codes.end());
  return std::unique(codes.begin(), codes.end()) - codes.begin();
}

// The batch as the service takes it: its codes joined by commas, without the quotes that keep
// a code holding a comma together for this program.
std::string wireText(const std::string& batch) {
  if (batch.find('"') == std::string::npos) return batch;
  return base::Join(BatchCodes(batch), ",");
}

}  // namespace

base::Error DecodeLookupPage(base::json::RecordListReader& reader, std::string_view body,
                             std::span<const std::string_view> keyPath, KALookupPage& out) {
  out = KALookupPage{};
  // The items become their final text straight from the parse; the envelope's other members
  // are few and small, and are read with the record rules.
  base::json::RecordList records;
  if (base::Error err = reader.Read(body, "Items", keyPath, records)) return err;
  for (size_t i = 0; i < records.kinds.size(); ++i) {
    const base::json::Value::Kind kind = records.kinds[i];
    if (kind != base::json::Value::Kind::Object && kind != base::json::Value::Kind::Null) {
      return base::Error::Msg(
          fmt::format("json: cannot decode {} into field KAResponse.Items of type object",
                      base::json::KindName(kind)));
    }
  }
  out.Items = std::move(records.texts);
  out.Keys = std::move(records.keys);
  base::json::Value root(std::move(records.others));
  base::json::ObjectReader envelope(root, "KAResponse");
  envelope.Bool("Error", out.Error);
  envelope.Text("Message", out.Message);
  envelope.Text("Code", out.Code);
  envelope.Record(
      "Meta", [&](const base::json::Value& v, base::Error& e) { DecodeKAMeta(v, out.Meta, e); });
  std::map<std::string, std::string> errors;
  envelope.TextMap("Errors", errors);
  return envelope.error();
}

std::int64_t LookupTally::GivenUpCodes() const {
  std::int64_t total = 0;
  for (std::int64_t codes : givenUpCodes) total += codes;
  return total;
}

base::Error LookupTally::FatalError() const {
  for (const base::Error& err : fatalErrors) {
    if (err) return err;
  }
  return {};
}

base::Error retryRequest(std::stop_token ctx, const KavroApiClient& client,
                         base::json::RecordListReader& reader, const base::Values& params,
                         const base::ChannelPtr<std::string>& output,
                         const ReportChannel& reportChan, std::int64_t& count, bool& givenUp,
                         std::atomic<bool>* answered, std::atomic<int>* inFlight) {
  count = 0;
  givenUp = false;
  base::Error settled;
  std::string failure;
  const base::RetryPolicy attempts = AttemptsOf(Call::Lookup, client.retry);
  const base::RetryEnd end = base::Retry(attempts, ctx, [&](base::Duration& wait) {
    KALookupPage page;
    std::optional<base::Duration> asked;
    bool again = false;
    base::Error err;
    {
      // Counted while the exchange is under way, for the line a first interruption prints.
      struct Counted {
        std::atomic<int>* count;
        explicit Counted(std::atomic<int>* c) : count(c) {
          if (count) count->fetch_add(1);
        }
        ~Counted() {
          if (count) count->fetch_sub(1);
        }
      } counted(inFlight);
      err = performLookup(client, reader, params, page, asked, again, failure, answered, ctx);
    }
    // An exchange abandoned on purpose is no failure of the service: no retry, no log line.
    if (err && ctx.stop_requested()) {
      settled = base::Cancelled();
      return base::Attempt::Settled;
    }
    if (!err) {
      const bool broughtItems = !page.Items.empty();
      ReportBatch found;
      found.reserve(page.Keys.size());
      for (std::string& key : page.Keys) found.push_back(ReportEntry{std::move(key), "found", {}});
      // One hand-over per page rather than per item: the writer takes them all in one go.
      if (!output->SendAll(page.Items, ctx)) {
        settled = base::Cancelled();
        return base::Attempt::Settled;
      }
      // The report task drains its channel whatever happens, so this send need not watch the
      // cancellation.
      if (!found.empty()) reportChan->Send(std::move(found), std::stop_token());
      // A page without items ends the batch: a count that the pages never bear out would
      // otherwise be paged through without end.
      count = broughtItems ? page.Meta.Count : 0;
      return base::Attempt::Settled;
    }
    if (!again) {
      settled = err;
      return base::Attempt::Settled;
    }
    wait = RetryWait(wait, asked);
    // The wait is named only when the service asked for one: the usual line stays as it was.
    // A transport failure is named by its own reason, not by the stand-in status text.
    const std::string& reason = failure.empty() ? err.text() : failure;
    if (err.api() && asked) {
      base::Log(*client.console, fmt::format("Got error, retrying: {}, sleeping {}", reason,
                                             base::FormatDuration(wait)));
    } else if (err.api()) {
      base::Log(*client.console, fmt::format("Got error, retrying: {}", reason));
    }
    return base::Attempt::Again;
  });
  if (end == base::RetryEnd::Cancelled) return base::Cancelled();
  givenUp = end == base::RetryEnd::Exhausted;
  if (givenUp && answered != nullptr && !answered->load() && !failure.empty()) {
    return base::Error::Msg(fmt::format("no answer from the service: {}", failure));
  }
  return settled;
}

base::Error requestWorker(std::stop_token ctx, const KavroApiClient& client,
                          base::ChannelPtr<std::string> input, const base::Values& params,
                          const base::ChannelPtr<std::string>& output,
                          const ReportChannel& reportChan, std::int64_t& givenUpCodes,
                          const base::ChannelPtr<std::string>& leftover,
                          std::stop_token interrupted, std::stop_source* halt, base::Error* fatal,
                          std::atomic<bool>* answered, std::atomic<int>* inFlight,
                          base::ProgressBar* progress) {
  // Each worker changes its own copy of the fields, request by request.
  base::Values requestParams = params;
  requestParams["limit"] = {std::to_string(kPageStep)};
  base::json::RecordListReader reader;
  // An interruption cuts a retry wait or a hand-over short as a cancellation does, but only
  // this worker's: the input keeps flowing, to the leftover list instead of the service.
  std::stop_source stopWorker;
  std::stop_callback onCancel(ctx, [&stopWorker] { stopWorker.request_stop(); });
  std::stop_callback onInterrupt(interrupted, [&stopWorker] { stopWorker.request_stop(); });
  auto leave = [&leftover](std::string& batch) {
    // Its reader drains it to its close, so this send always completes.
    if (leftover) leftover->Send(std::move(batch), std::stop_token{});
  };
  std::string batch;
  while (input->Recv(batch)) {
    if (interrupted.stop_requested()) {
      leave(batch);
      continue;
    }
    requestParams["taxIds"] = {wireText(batch)};
    std::int64_t total = 1;
    bool undone = false;
    for (std::int64_t offset = 0; offset < total; offset += kPageStep) {
      requestParams["offset"] = {std::to_string(offset)};
      bool givenUp = false;
      if (base::Error err = retryRequest(stopWorker.get_token(), client, reader, requestParams,
                                         output, reportChan, total, givenUp, answered, inFlight)) {
        // A refused token fails every batch alike, and a service that never answered would
        // only make every batch wait through the same attempts: the run stops looking up and
        // lists the rest, as after an interrupt.
        const bool unreachable =
            !err.api() && answered != nullptr && !answered->load() && !interrupted.stop_requested();
        if ((err.api() || unreachable) && halt != nullptr && fatal != nullptr && leftover &&
            !ctx.stop_requested()) {
          if (!*fatal) *fatal = std::move(err);
          halt->request_stop();
          undone = true;
          break;
        }
        if (err.api() || ctx.stop_requested() || !interrupted.stop_requested()) return err;
        undone = true;
        break;
      }
      if (givenUp) {
        givenUpCodes += distinctCodes(batch);
        undone = true;
      }
    }
    if (progress != nullptr) {
      // A quoted code may hold a comma; without quotes every comma separates two codes.
      const std::uint64_t codes =
          batch.find('"') == std::string::npos
              ? static_cast<std::uint64_t>(std::count(batch.begin(), batch.end(), ',')) + 1
              : BatchCodes(batch).size();
      progress->Add(codes);
    }
    if (undone) leave(batch);
  }
  return {};
}

base::ChannelPtr<std::string> RequestMaster(
    base::TaskGroup& g, std::shared_ptr<const KavroApiClient> client, const DownloadArgs& args,
    base::ChannelPtr<std::string> chunkedTaxIds, ReportChannel reportChan,
    std::function<void()> waitOtherReporters, LookupTally& tally) {
  base::Values params;
  params["packages"] = {base::Join(args.Packages, ",")};
  params["limit"] = {std::to_string(client->maxLimit)};

  auto items = base::MakeChannel<std::string>(100);
  const auto workers = static_cast<std::ptrdiff_t>(client->numWorkers);
  auto running = std::make_shared<std::latch>(workers);
  tally.givenUpCodes.assign(static_cast<size_t>(workers), 0);
  tally.fatalErrors.assign(static_cast<size_t>(workers), base::Error{});
  const base::ChannelPtr<std::string> leftover = tally.leftover;
  const std::stop_token interrupted = tally.interrupted;
  std::stop_source* halt = tally.halt;
  const std::shared_ptr<std::atomic<bool>> answered = tally.answered;
  std::atomic<int>* const inFlight = &tally.inFlight;  // the tally outlives the group's wait
  base::ProgressBar* const progress = tally.progress;
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    std::int64_t& givenUpCodes = tally.givenUpCodes[static_cast<size_t>(i)];
    base::Error& fatal = tally.fatalErrors[static_cast<size_t>(i)];
    g.Go([=, &givenUpCodes, &fatal](std::stop_token stop) -> base::Error {
      struct Done {
        std::latch& latch;
        ~Done() { latch.count_down(); }
      } done{*running};
      return requestWorker(stop, *client, chunkedTaxIds, params, items, reportChan, givenUpCodes,
                           leftover, interrupted, halt, &fatal, answered.get(), inFlight, progress);
    });
  }
  g.Go([running, items, reportChan, leftover,
        waitOtherReporters = std::move(waitOtherReporters)](std::stop_token) -> base::Error {
    running->wait();
    items->Close();
    if (leftover) leftover->Close();
    if (waitOtherReporters) waitOtherReporters();
    reportChan->Close();
    return {};
  });
  return items;
}

}  // namespace kavro::common
