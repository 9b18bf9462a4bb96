#include "common/request/lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <latch>
#include <set>
#include <utility>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kavro::common {
namespace {

// The page step equals the "limit" every lookup sends.
constexpr std::int64_t kPageStep = 50;

constexpr std::string_view kKeyPath[] = {"base", "taxId"};

// One exchange, judged like any envelope answer; a plain 200 (the usual case) skips the tree
// decoding and goes straight to the item texts.
base::Error performLookup(const KavroApiClient& client, base::json::RecordListReader& reader,
                          const base::Values& params, KALookupPage& page) {
  base::http::Response response;
  base::Error transportError = client.postForm(client.downloadAddress(), params, response);
  if (transportError || response.status != 200) {
    KAResponse envelope;
    if (base::Error err = client.handleApiResponse(&response, transportError, envelope)) {
      return err;
    }
  }
  if (DecodeLookupPage(reader, response.body, page)) {
    page = KALookupPage{};
    page.Error = true;
    page.Message = "UnmarshalError";
    return NewApiError(400, false);
  }
  if (page.Error) return base::Error::Msg(page.Message);
  return {};
}

std::int64_t distinctCodes(std::string_view batch) {
  std::set<std::string_view> codes;
  while (!batch.empty()) {
    size_t comma = batch.find(',');
    std::string_view code = batch.substr(0, comma);
    if (!code.empty()) codes.insert(code);
    if (comma == std::string_view::npos) break;
    batch.remove_prefix(comma + 1);
  }
  return static_cast<std::int64_t>(codes.size());
}

}  // namespace

base::Error DecodeLookupPage(base::json::RecordListReader& reader, std::string_view body,
                             KALookupPage& out) {
  out = KALookupPage{};
  // The items become their final text straight from the parse; the envelope's other members
  // are few and small, and are read with the record rules.
  base::json::RecordList records;
  if (base::Error err = reader.Read(body, "Items", kKeyPath, records)) return err;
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

base::Error retryRequest(std::stop_token ctx, const KavroApiClient& client,
                         base::json::RecordListReader& reader, const base::Values& params,
                         const base::ChannelPtr<std::string>& output,
                         const ReportChannel& reportChan, std::int64_t& count, bool& givenUp) {
  count = 0;
  givenUp = false;
  base::Error settled;
  const base::RetryEnd end = base::Retry(client.retry, ctx, [&](base::Duration) {
    KALookupPage page;
    base::Error err = performLookup(client, reader, params, page);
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
    if (err.api() && err.api()->fatal) {
      settled = err;
      return base::Attempt::Settled;
    }
    if (err.api()) base::Log(fmt::format("Got error, retrying: {}", err.text()));
    return base::Attempt::Again;
  });
  if (end == base::RetryEnd::Cancelled) return base::Cancelled();
  givenUp = end == base::RetryEnd::Exhausted;
  return settled;
}

base::Error requestWorker(std::stop_token ctx, const KavroApiClient& client,
                          base::ChannelPtr<std::string> input, const base::Values& params,
                          const base::ChannelPtr<std::string>& output,
                          const ReportChannel& reportChan, std::int64_t& givenUpCodes,
                          const base::ChannelPtr<std::string>& leftover,
                          std::stop_token interrupted, base::ProgressBar* progress) {
  // Each worker changes its own copy of the fields, request by request.
  base::Values requestParams = params;
  requestParams["limit"] = {std::to_string(kPageStep)};
  base::json::RecordListReader reader;
  // An interruption cuts a retry wait or a hand-over short as a cancellation does, but only
  // this worker's: the input keeps flowing, to the leftover list instead of the service.
  std::stop_source halt;
  std::stop_callback onCancel(ctx, [&halt] { halt.request_stop(); });
  std::stop_callback onInterrupt(interrupted, [&halt] { halt.request_stop(); });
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
    requestParams["taxIds"] = {batch};
    std::int64_t total = 1;
    bool undone = false;
    for (std::int64_t offset = 0; offset < total; offset += kPageStep) {
      requestParams["offset"] = {std::to_string(offset)};
      bool givenUp = false;
      if (base::Error err = retryRequest(halt.get_token(), client, reader, requestParams, output,
                                         reportChan, total, givenUp)) {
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
      progress->Add(static_cast<std::uint64_t>(std::count(batch.begin(), batch.end(), ',')) + 1);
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
  const base::ChannelPtr<std::string> leftover = tally.leftover;
  const std::stop_token interrupted = tally.interrupted;
  base::ProgressBar* const progress = tally.progress;
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    std::int64_t& givenUpCodes = tally.givenUpCodes[static_cast<size_t>(i)];
    g.Go([=, &givenUpCodes](std::stop_token stop) -> base::Error {
      struct Done {
        std::latch& latch;
        ~Done() { latch.count_down(); }
      } done{*running};
      return requestWorker(stop, *client, chunkedTaxIds, params, items, reportChan, givenUpCodes,
                           leftover, interrupted, progress);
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
