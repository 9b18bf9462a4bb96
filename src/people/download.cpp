#include "people/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/interrupt.hpp"
#include "base/outcome.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "cli/command.hpp"
#include "common/output/paged.hpp"
#include "common/output/reports.hpp"
#include "common/output/retry.hpp"
#include "common/output/run_files.hpp"
#include "common/output/run_result.hpp"
#include "common/request/client.hpp"
#include "common/request/config.hpp"
#include "common/request/lookup.hpp"
#include "common/request/token.hpp"
#include "people/args.hpp"
#include "people/input.hpp"

namespace kavro::people {
namespace {

// A filter by tax code needs the base package, which carries the tax code of each record.
base::Error requireBasePackage(const cli::Option& packages) {
  const auto& names = packages.list();
  bool hasBase = std::any_of(names.begin(), names.end(),
                             [](const std::string& name) { return name == "*" || name == "base"; });
  if (hasBase) return {};
  return base::Error::Msg("You must include package base if you want to filter by taxcodes");
}

void printHeader(const common::DownloadArgs& args, base::Console& console) {
  const common::GlobalArgs& global = args.GlobalArgs;
  if (global.Silent) return;
  common::PrintHeader(console, global,
                      fmt::format("Fetching packages: {}\nReport file will be saved at {}\n",
                                  base::Join(args.Packages, ","), *args.Report));
  const std::string& output = *args.Output;
  if (args.PageSize < 1) {
    console.Err(fmt::format("Output file will be saved at {}\n", output));
  } else {
    const bool json = output.ends_with(".json");
    const std::string base = json ? output.substr(0, output.size() - 5) : output;
    console.Out(fmt::format("Output files of size {} elements will be saved at {}.[1..]{}\n",
                            args.PageSize, base, json ? ".json" : ""));
  }
  console.Err("\n");
}

// Claims a free name of the default's form for `path` when it is the default, so that two runs
// started in the same second never write into each other's files.
base::Error claimDefaultName(bool isDefault, std::string& path, bool paged,
                             base::NameClaim& claim) {
  if (!isDefault) return {};
  const bool json = path.ends_with(".json");
  const std::string stem = json ? path.substr(0, path.size() - 5) : path;
  const std::string extension = json ? ".json" : "";
  // A name whose first page file exists is another run's, even once that run's plain name is
  // gone again.
  auto taken = [paged, &extension](const std::string& name) {
    if (!paged) return false;
    const std::string pageStem = name.substr(0, name.size() - extension.size());
    return std::filesystem::exists(pageStem + ".0" + extension);
  };
  if (base::Error err = claim.Claim(stem, extension, taken)) return err;
  path = claim.path();
  return {};
}

// The command that looks up the codes of `list`: the options that shape what is written are
// repeated, the token is not (it is taken as the first run took it), and the output and report
// take new default names, so that the first run's files stay as they are.
std::string finishCommand(const common::DownloadArgs& args, const std::string& list) {
  std::string command = "kavro";
  if (const std::string& url = args.GlobalArgs.BaseUrl;
      !url.empty() && url != common::kDefaultBaseUrl) {
    command += " --baseUrl " + base::ShellWord(url);
  }
  command += " people download";
  if (args.Packages.size() != 1 || args.Packages.front() != "*") {
    for (const std::string& package : args.Packages) command += " -p " + base::ShellWord(package);
  }
  if (args.PageSize != kDefaultPageSize) command += fmt::format(" -P {}", args.PageSize);
  if (*args.Output == "-") command += " -o -";
  return command + " " + base::ShellWord(list);
}

// The codes to look up in all: exact once the input has ended; until then the codes read so
// far, projected over the part of the input still unread when its size is known.
base::ProgressBar::Estimate codesTotal(const base::ProgressBar& inputRead,
                                       const CodesRead& codesRead) {
  const bool all = codesRead.all.load(std::memory_order_acquire);
  const std::uint64_t codes = codesRead.count.load(std::memory_order_relaxed);
  if (all) return {codes, true};
  const std::uint64_t read = inputRead.Current(), total = inputRead.Total();
  if (read == 0 || total <= read || codes == 0) return {codes, false};
  const double projected =
      static_cast<double>(codes) * static_cast<double>(total) / static_cast<double>(read);
  return {std::max(codes, static_cast<std::uint64_t>(projected)), false};
}

base::Outcome download(const common::KAConf& conf, const common::CollectionType& type,
                       const common::DownloadArgs& given, const base::RunContext& run,
                       common::RunResult& result) {
  base::Console& console = run.console;
  std::string outputPath = *given.Output, reportPath = *given.Report;
  base::NameClaim outputClaim, reportClaim;
  if (base::Error err =
          claimDefaultName(given.DefaultOutput, outputPath, given.PageSize >= 1, outputClaim)) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }
  if (base::Error err = claimDefaultName(given.DefaultReport, reportPath, false, reportClaim)) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }
  common::DownloadArgs args = given;
  args.Output = &outputPath;
  args.Report = &reportPath;
  printHeader(args, console);
  if (base::Error err = common::CheckRunFiles(*args.Input, args.Output, args.PageSize, *args.Report,
                                              common::RetryCodesPath(*args.Report))) {
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }
  // Where the pages and the report go is known now: a missing or read-only directory fails
  // the run here, before the first lookup, not once the lookups are done. Pages lie beside
  // the output path, so its directory stands for all of them.
  for (const std::string* path : {args.Output, args.Report}) {
    if (base::Error err = base::CheckCreatable(*path)) {
      return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
    }
  }
  const bool silent = args.GlobalArgs.Silent;
  // A first SIGINT or SIGTERM stops the lookups, not the process: the codes left undone are
  // listed for the next run before the process ends with that signal. A fatal answer of the
  // service (a refused token) stops them the same way, and so does a stop requested on the run.
  base::InterruptWatch interrupts;
  std::stop_source interrupted;
  auto requestStop = [&interrupted] { interrupted.request_stop(); };
  std::stop_callback onSignal(interrupts.token(), requestStop);
  std::stop_callback onRunStop(run.stop, requestStop);
  std::stop_source halt;
  std::stop_callback onInterrupt(interrupted.get_token(), [&halt] { halt.request_stop(); });

  // The bar counts codes looked up against codes read, not the input's bytes: reading runs
  // far ahead of the lookups, and the work is done only when the last lookup has ended.
  const bool onTerminal = run.surroundings.errOnTerminal;
  base::ProgressBar inputRead(console, onTerminal, 0, base::ProgressBar::Unit::kBytes,
                              base::Duration::zero());
  CodesRead codesRead;
  base::ProgressBar bar(console, onTerminal, 0, base::ProgressBar::Unit::kCodes,
                        args.GlobalArgs.PBRefreshRate);
  bar.TotalFrom([&inputRead, &codesRead] { return codesTotal(inputRead, codesRead); });

  // The report task has a group of its own: it learns how the run ended only once every
  // pipeline task has ended, since a failing stage closes its outputs before its group has
  // recorded the error, and a closed report channel alone looks like a finished run.
  base::TaskGroup reports;
  base::TaskGroup g;
  auto reportChan = base::MakeChannel<common::ReportBatch>(100);
  common::RunOutcome outcome = base::MakeChannel<bool>(1);
  std::stop_source incomplete;

  // Input: read, drop repeated codes, batch them.
  common::InputProcessor inputProcessor = common::NewInputProcessor(
      run, type.transformKey, *args.Input, "not_found", silent, args.GlobalArgs.PBRefreshRate);
  inputProcessor.InputProgress = &inputRead;
  common::ItemChannel taxIds = inputProcessor.ProcessInput(g, reportChan);
  auto chunkedTaxIds = chunk(g, taxIds, conf.MaxLimit, &codesRead);

  // Lookups. The report channel may close only once the input stage, which reports every row,
  // has ended too: in a cancelled run it can outlive the workers, and its end shows as the
  // close of its output, drained here.
  std::shared_ptr<const common::KavroApiClient> peopleApiClient =
      common::NewCollectionApiClient(conf, console, type);
  common::LookupTally tally;
  tally.leftover = base::MakeChannel<std::string>(100);
  tally.interrupted = halt.get_token();
  tally.halt = &halt;
  // The first interruption says what the run still waits for; the exchanges under way are
  // abandoned at once, so that wait is short.
  std::stop_callback sayStopping(interrupted.get_token(), [&tally, &interrupts, &console] {
    const int n = tally.inFlight.load();
    console.Err(fmt::format("stopping: waiting for {} request{} in flight{}\n", n,
                            n == 1 ? "" : "s",
                            interrupts.signal() == SIGINT ? "; Ctrl-C again to stop at once" : ""));
  });
  tally.progress = &bar;
  // The codes left undone are taken out of the report by the task that lists them, which must
  // be done before the report channel closes.
  auto listed = std::make_shared<std::latch>(1);
  auto waitForInput = [taxIds, listed] {
    common::ItemBatch rest;
    while (taxIds->Recv(rest)) {
    }
    listed->wait();
  };
  auto items = common::RequestMaster(g, peopleApiClient, args, chunkedTaxIds, reportChan,
                                     waitForInput, tally);

  // Output pages and the report.
  common::WriteOutput(g, items, *args.Output, args.PageSize, silent, console);
  common::WriteDownloadReport(reports, reportChan, *args.Report, silent, console, outcome,
                              incomplete.get_token(), &result);
  common::RetryList retry(common::RetryCodesPath(*args.Report), console);
  reports.Go([leftover = tally.leftover, reportChan, listed,
              &retry](std::stop_token) -> base::Error {
    struct Done {
      std::latch& latch;
      ~Done() { latch.count_down(); }
    } done{*listed};
    std::string batch;
    while (leftover->Recv(batch)) {
      retry.AddBatch(batch);
      common::ReportBatch left;
      for (std::string& code : common::BatchCodes(batch)) {
        left.push_back(common::ReportEntry{std::move(code), std::string(common::kLeftStatus), {}});
      }
      // The report task drains its channel to the close, which waits for this task.
      reportChan->Send(std::move(left), std::stop_token{});
    }
    return {};
  });

  if (!silent) bar.Start();
  base::Error err = g.Wait();
  // A stopped run never looked up every code: its bar is left short of the end.
  if (!err && !halt.stop_requested()) bar.Finish();
  // A failure of the run itself (input, output, report) leaves no report and no list: its list
  // would miss the codes it never reached. A fatal answer or an interrupt stops the lookups
  // only: the report holds the codes settled, the list the rest.
  if (!err) {
    if (retry.size() > 0) incomplete.request_stop();
    outcome->Send(true, std::stop_token{});
  }
  outcome->Close();
  base::Error reportErr = reports.Wait();
  if (!err) err = reportErr;
  if (err) {
    retry.Abandon();
    return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  }
  retry.Finish("tax codes not looked up");
  result.keysLeft = retry.size();
  if (retry.written()) result.retryList = retry.path();
  if (retry.written()) {
    if (!silent) {
      console.Out(
          fmt::format("incomplete: {} keys left, listed in {}\n", retry.size(), retry.path()));
    }
    console.Err(fmt::format("to look them up, run: {}\n", finishCommand(args, retry.path())));
  }
  interrupts.Reraise();
  if (base::Error fatal = tally.FatalError()) {
    return base::Outcome::Failed(fatal, base::Outcome::Stream::kOut);
  }
  // Stopped by the run rather than by a signal: it did not reach its end, so it did not succeed.
  if (interrupted.get_token().stop_requested()) {
    return base::Outcome::Failed(base::Cancelled(), base::Outcome::Stream::kOut);
  }
  if (std::int64_t lost = tally.GivenUpCodes(); lost > 0) {
    return base::Outcome::Failure(
        base::Outcome::Stream::kOut,
        fmt::format("could not look up {} tax codes: the service kept failing after {} attempts\n",
                    lost, conf.MaxRetries));
  }
  return base::Outcome::Success();
}

}  // namespace

common::Declared<common::DownloadArgs> DeclareDownload(cli::Command& parent,
                                                       const common::GlobalArgs& global,
                                                       const common::CollectionType& type) {
  const std::string stamp = common::GetTimeStamp();
  cli::Command& command = parent.Sub("download", "Download people data.");
  const std::string& input = command.Arg("input", "Path of the input file with the tax codes.")
                                 .Required()
                                 .OrStdin()
                                 .ExistingFile();
  const std::vector<std::string>& packages =
      command.Flag("packages", "Package to retrieve, can be specified multiple times")
          .Short('p')
          .Default("*")
          .Validate(requireBasePackage)
          .Enums(kPackages);
  cli::Option& outputFlag = command.Flag("output", "File where to write the results.")
                                .Short('o')
                                .Default("output_" + stamp + ".json")
                                .PlaceHolder("output_<NOW>.json");
  const std::string& output = outputFlag.String();
  const std::string& report = common::DeclareReportFlag(command, stamp);
  const cli::Option& reportFlag = *command.options().back();  // the flag just declared
  const std::int64_t& pageSize =
      command
          .Flag("pagesize",
                "Paginate output in files of PAGESIZE elements. Setting it to 0 disables "
                "pagination")
          .Short('P')
          .Default(std::to_string(kDefaultPageSize))
          .Int64();
  const bool& json = common::JsonFlag(command);
  const common::DownloadArgs args{{global, &input, &output, &report},
                                  packages,
                                  pageSize,
                                  outputFlag.defaulted(),
                                  reportFlag.defaulted(),
                                  json};
  // The run configuration is made from the global options once they are parsed; the record is
  // copied: it only refers to the parser's storage.
  command.Runs([&type, args](const base::RunContext& run) {
    return ExecuteDownload(common::DefaultConfig(args.GlobalArgs), type, args, run);
  });
  return {command, args};
}

base::Outcome ExecuteDownload(const common::KAConf& conf, const common::CollectionType& type,
                              const common::DownloadArgs& args, const base::RunContext& run) {
  common::RunResult result;
  return common::RunWithJson(
      args.Json, run,
      [&](const base::RunContext& shown) { return download(conf, type, args, shown, result); },
      [&](const base::Outcome& outcome) {
        return common::RunResultJson(result,
                                     outcome.status == 0 ? "" : common::OutcomeText(outcome));
      });
}

}  // namespace kavro::people
