/*
 * Turns a RunResult into its closing JSON summary and wraps a command so that, in JSON mode,
 * standard output carries that summary alone. RunWithJson runs the command on an aside console,
 * moves the outcome's message to standard error, then prints what `document` builds from the
 * outcome.
 */
#include "common/output/run_result.hpp"

#include "base/json/write.hpp"

namespace kavro::common {
namespace {

void textOrNull(base::json::Writer& writer, std::string_view key, const std::string& text) {
  writer.Key(key);
  // An empty text is written as JSON null, so "" and absent read the same.
  if (text.empty()) {
    writer.Raw("null");
  } else {
    writer.String(text);
  }
}

}  // namespace

std::string OutcomeText(const base::Outcome& outcome) {
  // Trailing line ends and blanks are trimmed: "failed \n" becomes "failed".
  std::string text = outcome.message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string RunResultJson(const RunResult& result, const std::string& error) {
  base::json::Writer writer(2);
  writer.BeginObject();
  textOrNull(writer, "collection", result.collection);
  // A run that wrote its report and left nothing still shows false when an error text is given.
  writer.Key("complete").Raw(result.complete() && error.empty() ? "true" : "false");
  writer.Key("counts").BeginObject();
  for (const auto& [status, count] : result.counts) writer.Key(status).Uint(count);
  writer.EndObject();
  writer.Key("dry_run").Raw(result.dryRun ? "true" : "false");
  textOrNull(writer, "error", error);
  writer.Key("keys_left").Uint(result.keysLeft);
  textOrNull(writer, "report", result.report);
  textOrNull(writer, "retry_list", result.retryList);
  textOrNull(writer, "version", result.version);
  writer.EndObject();
  return writer.take() + "\n";
}

base::Outcome RunWithJson(bool json, const base::RunContext& run,
                          const std::function<base::Outcome(const base::RunContext&)>& command,
                          const std::function<std::string(const base::Outcome&)>& document) {
  if (!json) return command(run);
  base::AsideConsole aside(run.console);
  base::Outcome outcome = command(run.With(aside));
  // The outcome's message must not share standard output with the document, so it is moved to
  // standard error.
  if (outcome.stream == base::Outcome::Stream::kOut) outcome.stream = base::Outcome::Stream::kErr;
  const std::string text = document(outcome);
  if (!text.empty()) run.console.Out(text);
  return outcome;
}

}  // namespace kavro::common
