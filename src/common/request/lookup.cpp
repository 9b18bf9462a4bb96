#include "common/request/lookup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <latch>
#include <set>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

namespace kavro::common {
namespace {

// The page step equals the "limit" every lookup sends.
constexpr std::int64_t kPageStep = 50;

constexpr std::string_view kKeyPath[] = {"base", "taxId"};

void decodeMeta(const base::json::Value& value, KAMeta& meta, base::Error& err) {
  base::json::ObjectReader reader(value, "KAMeta");
  reader.Int("Count", meta.Count);
  reader.Int("Limit", meta.Limit);
  reader.Int("Offset", meta.Offset);
  reader.Text("Ordering", meta.Ordering);
  err = reader.error();
}

// One exchange, judged like any envelope answer; a plain 200 (the usual case) skips the tree
// decoding and goes straight to the item texts.
base::Error performLookup(const KavroApiClient& client, const base::Values& params,
                          KALookupPage& page) {
  base::http::Response response;
  base::Error transportError = client.http->PostForm(client.downloadEndpoint, params, response);
  if (transportError || response.status != 200) {
    KAResponse envelope;
    if (base::Error err = client.handleApiResponse(&response, transportError, envelope)) {
      return err;
    }
  }
  if (DecodeLookupPage(response.body, page)) {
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

base::Error DecodeLookupPage(std::string_view body, KALookupPage& out) {
  out = KALookupPage{};
  // The envelope's other members are few and small: they are decoded as a tree and read with
  // the record rules; the items are turned into their final text without a tree.
  base::json::Object others;
  bool itemsExact = false;
  std::string text;
  std::string key;
  base::Error err = base::json::ReadObjectMembers(
      body, [&](std::string_view name, base::json::Element& value) -> base::Error {
        if (!base::json::EqualFold(name, "Items")) {
          base::json::Value member;
          if (base::Error e = value.Decode(member)) return e;
          others.insert_or_assign(std::string(name), std::move(member));
          return {};
        }
        // An exactly named member wins over one that matches only without regard to case.
        const bool exact = name == "Items";
        if (itemsExact && !exact) return {};
        itemsExact = exact;
        out.Items.clear();
        out.Keys.clear();
        return value.ForEach([&](base::json::Element& item) -> base::Error {
          const base::json::Value::Kind kind = item.kind();
          if (kind == base::json::Value::Kind::Null) {
            out.Items.push_back("null");
            out.Keys.emplace_back();
            return {};
          }
          if (kind != base::json::Value::Kind::Object) {
            return base::Error::Msg(
                fmt::format("json: cannot decode {} into field KAResponse.Items of type object",
                            base::json::KindName(kind)));
          }
          text.clear();
          if (base::Error e = item.AppendCanonical(text, kKeyPath, &key)) return e;
          out.Items.push_back(text);
          out.Keys.push_back(key);
          return {};
        });
      });
  if (err) return err;
  base::json::Value root(std::move(others));
  base::json::ObjectReader reader(root, "KAResponse");
  reader.Bool("Error", out.Error);
  reader.Text("Message", out.Message);
  reader.Text("Code", out.Code);
  reader.Record("Meta",
                [&](const base::json::Value& v, base::Error& e) { decodeMeta(v, out.Meta, e); });
  std::map<std::string, std::string> errors;
  reader.TextMap("Errors", errors);
  return reader.error();
}

std::int64_t LookupTally::GivenUpCodes() const {
  std::int64_t total = 0;
  for (std::int64_t codes : givenUpCodes) total += codes;
  return total;
}

base::Error retryRequest(std::stop_token ctx, const KavroApiClient& client,
                         const base::Values& params, const base::ChannelPtr<std::string>& output,
                         const ReportChannel& reportChan, std::int64_t& count, bool& givenUp) {
  count = 0;
  givenUp = false;
  for (std::int64_t attempt = 0; attempt < client.conf.MaxRetries; ++attempt) {
    KALookupPage page;
    base::Error err = performLookup(client, params, page);
    if (!err) {
      ReportBatch found;
      found.reserve(page.Keys.size());
      for (std::string& key : page.Keys) found.push_back(ReportEntry{std::move(key), "found", {}});
      // One hand-over per page rather than per item: the writer takes them all in one go.
      if (!output->SendAll(page.Items, ctx)) return base::Cancelled();
      // The report task drains its channel whatever happens, so this send need not watch the
      // cancellation.
      if (!found.empty()) reportChan->Send(std::move(found), std::stop_token());
      count = page.Meta.Count;
      return {};
    }
    if (err.api() && err.api()->fatal) return err;
    if (err.api()) base::Log(fmt::format("Got error, retrying: {}", err.text()));
    std::this_thread::sleep_for(std::chrono::nanoseconds(client.conf.WaitBeforeRetry << attempt));
  }
  givenUp = true;
  return {};
}

base::Error requestWorker(std::stop_token ctx, const KavroApiClient& client,
                          base::ChannelPtr<std::string> input, const base::Values& params,
                          const base::ChannelPtr<std::string>& output,
                          const ReportChannel& reportChan, std::int64_t& givenUpCodes) {
  // Each worker changes its own copy of the fields, request by request.
  base::Values requestParams = params;
  requestParams["limit"] = {std::to_string(kPageStep)};
  std::string batch;
  while (input->Recv(batch)) {
    requestParams["taxIds"] = {batch};
    std::int64_t total = 1;
    for (std::int64_t offset = 0; offset < total; offset += kPageStep) {
      requestParams["offset"] = {std::to_string(offset)};
      bool givenUp = false;
      if (base::Error err =
              retryRequest(ctx, client, requestParams, output, reportChan, total, givenUp)) {
        return err;
      }
      if (givenUp) givenUpCodes += distinctCodes(batch);
    }
  }
  return {};
}

base::ChannelPtr<std::string> RequestMaster(
    std::stop_token ctx, base::TaskGroup& g, std::shared_ptr<const KavroApiClient> client,
    const DownloadArgs& args, base::ChannelPtr<std::string> chunkedTaxIds, ReportChannel reportChan,
    std::function<void()> waitOtherReporters, LookupTally& tally) {
  (void)ctx;  // every task watches the group's own context, which is this one
  base::Values params;
  params["token"] = {args.GlobalArgs.Token};
  params["packages"] = {base::Join(args.Packages, ",")};
  params["limit"] = {std::to_string(client->conf.MaxLimit)};

  auto items = base::MakeChannel<std::string>(100);
  const auto workers = static_cast<std::ptrdiff_t>(client->conf.NumWorkers);
  auto running = std::make_shared<std::latch>(workers);
  tally.givenUpCodes.assign(static_cast<size_t>(workers), 0);
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    std::int64_t& givenUpCodes = tally.givenUpCodes[static_cast<size_t>(i)];
    g.Go([=, &givenUpCodes](std::stop_token stop) -> base::Error {
      struct Done {
        std::latch& latch;
        ~Done() { latch.count_down(); }
      } done{*running};
      return requestWorker(stop, *client, chunkedTaxIds, params, items, reportChan, givenUpCodes);
    });
  }
  g.Go([running, items, reportChan,
        waitOtherReporters = std::move(waitOtherReporters)](std::stop_token) -> base::Error {
    running->wait();
    items->Close();
    if (waitOtherReporters) waitOtherReporters();
    reportChan->Close();
    return {};
  });
  return items;
}

}  // namespace kavro::common
