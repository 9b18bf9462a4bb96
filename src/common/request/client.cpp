/*
 * Builds the Kavro API client from the configuration and carries its calls: addresses with the
 * token in the query, form posts and raw exchanges through a shared transport, decoding of the
 * service's JSON answer, and judging answers into errors. handleApiResponse is where an answer
 * becomes a KAResponse: unreachable, cut-short, refused and try-later answers are sorted out
 * before decoding, and the token is masked in every decoded text. handleStatus and performByStatus
 * judge by status alone, retrying as the call's policy allows. printApiError writes a failed
 * answer to standard error with the token masked.
 */
#include "common/request/client.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "common/collection_type.hpp"
#include "common/request/token.hpp"

namespace kavro::common {
namespace {

using base::json::ObjectReader;
using base::json::Value;

// Headers A: 1, 2 and B: x, in the container's order, give "map[A:[1 2] B:[x]]".
std::string headerMap(const base::http::Headers& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += values[i];
    }
    out += ']';
  }
  return out + "]";
}

// "kavro::Error ns::f(int, char)" -> "ns::f": the signature adds nothing to a trace line.
std::string_view shortFunctionName(std::string_view signature) {
  signature = signature.substr(0, signature.find('('));
  size_t blank = signature.rfind(' ');
  return blank == std::string_view::npos ? signature : signature.substr(blank + 1);
}

}  // namespace

void DecodeKAMeta(const Value& value, KAMeta& meta, base::Error& err) {
  ObjectReader reader(value, "KAMeta");
  ReadMembers(reader, meta, "Count", &KAMeta::Count, "Limit", &KAMeta::Limit, "Offset",
              &KAMeta::Offset, "Ordering", &KAMeta::Ordering);
  err = reader.error();
}

base::Error DecodeKAResponse(std::string_view body, KAResponse& out) {
  // Read member by member so that a map named more than once (in any letter case) is filled
  // by each of them in turn, as a decoder that fills one map does: no rejected key is lost,
  // and the later message wins for a key named twice. The other members keep the last one.
  base::json::Object members;
  // Stays true when no member is read, so the root below is a null Value instead of an empty
  // object.
  bool isNull = true;
  base::Error mapErr;
  if (base::Error err = base::json::ReadObjectMembers(
          body, [&](std::string_view name, base::json::Element& element) -> base::Error {
            isNull = false;
            Value value;
            if (base::Error err = element.Decode(value)) return err;
            // Each member named Errors, in any letter case, adds to out.Errors at once; after the
            // first that fails, later ones are skipped so mapErr keeps that first error.
            if (!base::json::EqualFold(name, "Errors")) {
              members.insert_or_assign(std::string(name), std::move(value));
            } else if (!mapErr) {
              // Wrapped so that the reader's own type rules and error text apply.
              Value holder(base::json::Object{{"Errors", std::move(value)}});
              ObjectReader errors(holder, "KAResponse");
              errors.TextMap("Errors", out.Errors);
              mapErr = errors.error();
            }
            return {};
          })) {
    return err;
  }
  Value root = isNull ? Value() : Value(std::move(members));
  ObjectReader reader(root, "KAResponse");
  reader.Bool("Error", out.Error);
  reader.Text("Message", out.Message);
  reader.Text("Code", out.Code);
  // A null element becomes an empty item, an object is copied, and any other kind stops the list
  // with a message naming that kind.
  reader.List("Items", [&](const Value& element, base::Error& err) {
    if (element.isNull()) {
      out.Items.emplace_back();
    } else if (element.kind() != Value::Kind::Object) {
      err =
          base::Error::Msg(fmt::format("json: cannot decode {} into field KAResponse.Items "
                                       "of type object",
                                       base::json::KindName(element.kind())));
    } else {
      out.Items.push_back(element.asObject());
    }
  });
  reader.Record("Meta", [&](const Value& v, base::Error& err) { DecodeKAMeta(v, out.Meta, err); });
  // An error from the other members takes precedence over one from an Errors map.
  return reader.error() ? reader.error() : mapErr;
}

std::string UnreachableMessage() {
  return fmt::format(
      "Can't reach the server. Check your network and/or your firewall.  You can check the "
      "status of our servers here ({})",
      kStatusPageUrl);
}

base::http::Trace RequestTrace(const KAConf& conf, base::Console& console) {
  base::http::Trace trace;
  trace.level = conf.DebugLevel;
  trace.console = &console;
  if (conf.Token.empty()) return trace;
  // The mask is set only for a non-empty token; for a 12-byte token the reach set below is 36
  // characters.
  trace.mask = [token = conf.Token](std::string text) { return MaskToken(std::move(text), token); };
  // An escaped byte takes at most three.
  trace.maskReach = 3 * conf.Token.size();
  return trace;
}

KavroApiClient NewKavroApiClient(const KAConf& conf, base::Console& console,
                                 std::string_view endpointSuffix, std::string collectionType,
                                 std::shared_ptr<const base::http::Transport> transport) {
  KavroApiClient client;
  // A transport given by the caller replaces the default HTTP client built with the configured
  // timeout and trace.
  client.transport_ = transport ? std::move(transport)
                                : std::make_shared<const base::http::Client>(
                                      conf.HttpDefaultTimeout, RequestTrace(conf, console));
  client.console = &console;
  client.baseUrl = conf.BaseUrl;
  if (client.baseUrl.ends_with('/')) client.baseUrl.pop_back();
  client.token = conf.Token;
  client.retry = {conf.MaxRetries, conf.WaitBeforeRetry};
  client.collectionType = std::move(collectionType);
  client.lookupPath = std::string(endpointSuffix);
  client.numWorkers = conf.NumWorkers;
  client.maxLimit = conf.MaxLimit;
  return client;
}

std::shared_ptr<KavroApiClient> NewCollectionApiClient(
    const KAConf& conf, base::Console& console, const CollectionType& type,
    std::shared_ptr<const base::http::Transport> transport) {
  auto client = std::make_shared<KavroApiClient>(
      NewKavroApiClient(conf, console, type.lookupEndpoint, type.docType, std::move(transport)));
  client->itemKey = type.itemKey;
  return client;
}

base::Error NewKAResponseWithError(const base::Error& err, KAResponse& out) {
  out = KAResponse{};
  out.Error = true;
  out.Message = err.text();
  return err;
}

Address MakeAddress(std::string_view base, std::string_view path,
                    const std::vector<QueryField>& query) {
  Address address{std::string(base) + std::string(path), {}};
  address.shown = address.url;
  char separator = '?';
  for (const QueryField& field : query) {
    std::string name = separator + base::QueryEscape(field.name) + '=';
    address.url += name + base::QueryEscape(field.value);
    address.shown +=
        name + (field.secret ? GetPeekableToken(field.value) : base::QueryEscape(field.value));
    separator = '&';
  }
  return address;
}

Address KavroApiClient::downloadAddress() const { return MakeAddress(baseUrl, lookupPath, {}); }

Address KavroApiClient::address(std::string_view path, std::vector<QueryField> query) const {
  // The token is always the first query field, marked secret so `shown` never holds it whole.
  query.insert(query.begin(), QueryField{"token", token, true});
  return MakeAddress(baseUrl, path, query);
}

base::Error KavroApiClient::postForm(const Address& address, base::Values fields,
                                     base::http::Response& response, std::stop_token abort) const {
  // Set last, so it replaces any "token" field the caller passed.
  fields["token"] = {token};
  return transport_->PostForm(address.url, fields, response, address.shown, std::move(abort));
}

base::Error KavroApiClient::exchange(const base::http::Request& request,
                                     base::http::Response& response) const {
  return transport_->Do(request, response);
}

base::Error KavroApiClient::performRequest(const Address& address, base::Values fields,
                                           KAResponse& out) const {
  base::http::Response response;
  base::Error transportError = postForm(address, std::move(fields), response);
  return handleApiResponse(&response, transportError, out);
}

std::string KavroApiClient::masked(std::string text) const {
  return MaskToken(std::move(text), token);
}

base::Error KavroApiClient::handleApiResponse(const base::http::Response* response,
                                              const base::Error& transportError,
                                              KAResponse& out) const {
  out = KAResponse{};
  auto ownFailure = [&](std::string message) {
    out.Error = true;
    out.Message = std::move(message);
    return NewApiError(400, false);
  };
  // No answer at all, or a transport error with no status, is the non-fatal 400 API error with the
  // unreachable message.
  if (response == nullptr || (transportError && response->status == 0)) {
    return ownFailure(UnreachableMessage());
  }
  int status = response->status;
  // A "try again later" is said by the status alone, so a body that broke off changes nothing
  // about it.
  const bool tryLater = FailureOf(*response, {}) == Failure::TryLater;
  // A transport error on an answer that is not try-later means the body broke off; it is reported
  // as ReadBodyError.
  if (transportError && !tryLater) return ownFailure("ReadBodyError");

  // Printed before the status checks, so every non-200 answer reaches standard error, including
  // those decoded below.
  if (status != 200) printApiError(*console, *response, &response->body, token);
  // These statuses are fatal and their body is not decoded; a try-later status is returned
  // non-fatal with its own code.
  if (status == 400 || status == 401 || status == 403) return NewApiError(status, true);
  if (tryLater) return NewApiError(status, false);
  if (DecodeKAResponse(response->body, out)) {
    // Cleared again so that no member decoded before the failure is left in `out`.
    out = KAResponse{};
    return ownFailure("UnmarshalError");
  }
  // Every text the service sent back is masked, so a token echoed in a message or an Errors entry
  // is never shown whole.
  out.Message = masked(std::move(out.Message));
  out.Code = masked(std::move(out.Code));
  for (auto& [key, message] : out.Errors) message = masked(std::move(message));
  if (out.Error) return base::Error::Msg(out.Message);
  return {};
}

base::Error KavroApiClient::handleStatus(const base::http::Response& response,
                                         const base::Error& transportError, bool printReport,
                                         std::source_location caller) const {
  // A transport error is returned as it is; any status other than 200 becomes the collection error
  // for that status.
  if (transportError) return transportError;
  if (response.status == 200) return {};
  if (printReport) printApiError(*console, response, nullptr, token, caller);
  return NewCustomDataError(response.status);
}

base::Error KavroApiClient::performByStatus(Call call, const base::http::Request& request,
                                            base::http::Response& response, bool printReport,
                                            std::source_location caller) const {
  base::Error judged;
  // No stop token is passed, so these retries are not cancelled. Each attempt overwrites
  // `response`, and another attempt is made only when the judged error's failure kind is one the
  // call tries again.
  base::Retry(AttemptsOf(call, retry), {}, [&](base::Duration&) {
    const base::Error transportError = exchange(request, response);
    judged = handleStatus(response, transportError, printReport, caller);
    const bool again = judged && TriedAgain(call, FailureOf(response, transportError, judged));
    return again ? base::Attempt::Again : base::Attempt::Settled;
  });
  return judged;
}

// The body is written only when a pointer to it is given; headers and body both have the token
// masked.
void printApiError(base::Console& console, const base::http::Response& response,
                   const std::string* body, std::string_view token, std::source_location caller) {
  // A one-frame trace: where the failed answer was met is what a reader of the report needs.
  console.Err(fmt::format("Stack: {} at {}:{}\n", shortFunctionName(caller.function_name()),
                          base::BaseName(caller.file_name()), caller.line()));
  console.Err("API Error:\n");
  console.Err(fmt::format("\t Status code: {}\n", response.status));
  console.Err(fmt::format("\t Header: {}\n", MaskToken(headerMap(response.headers), token)));
  if (body != nullptr) console.Err(fmt::format("\t Body: {}\n", MaskToken(*body, token)));
}

}  // namespace kavro::common
