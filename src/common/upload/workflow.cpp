#include "common/upload/workflow.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/byte_source.hpp"
#include "base/console.hpp"
#include "base/interrupt.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "common/output/reports.hpp"
#include "common/output/retry.hpp"
#include "common/output/run_files.hpp"
#include "common/request/bulk.hpp"
#include "common/request/config.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"
#include "common/upload/retention.hpp"

namespace kavro::common {
namespace {

// The --upload-max-bytes default: a command that finishes a run repeats any other value, so
// that its chunks are cut where the first run's would have been.
constexpr std::int64_t kDefaultUploadMaxBytes = 700'000;
const std::string kPeopleCommand = "people";

// The version the upload writes into when the command line names one (--version-id: it must be
// enabled) or asks for the newest (--append); named on standard error.
base::Error existingVersion(const base::RunContext& run, const UploadArgs& args,
                            const KavroApiClient& apiClient, std::string& version) {
  KACustomDataResponse collection;
  if (base::Error err = GetCustomDataVersion(apiClient, args.Portfolio, collection)) {
    return err;
  }
  const std::vector<KACustomDataVersion>& versions = collection.Item.Versions;
  if (!args.VersionId.empty()) {
    // A listing may name one id more than once; any copy that is not enabled refuses it.
    bool found = false;
    for (const KACustomDataVersion& listed : versions) {
      if (listed.Version != args.VersionId) continue;
      found = true;
      if (listed.Status != "enabled") {
        return base::Error::Msg(
            fmt::format("Version '{}' is in status '{}', you can only upload data in version "
                        "with status 'enabled'\n",
                        args.VersionId, listed.Status));
      }
    }
    if (!found) return base::Error::Msg("Version not found");
    version = args.VersionId;
  } else {
    // Without a version the service writes into its newest one; with none there is nothing
    // the rows could go into.
    if (versions.empty()) {
      return base::Error::Msg(
          fmt::format("Collection '{}' has no version to append to", args.Portfolio));
    }
    version = versions.front().Version;
  }
  run.console.Err(fmt::format("Using custom data version:  {}\n", version));
  return {};
}

// A new version to write into, made once version retention is settled on the collection as it
// stands (`existing`, as the existence check described it): a refusal, or a question nobody can
// answer (no terminal), then leaves everything unchanged. The new version, "new", does not
// count, so the versions to delete are the same after it. The input is checked before the
// version is made. No `version` when retention stopped the upload without an error.
base::Error newVersion(const base::RunContext& run, const UploadArgs& args,
                       const KavroApiClient& apiClient, const KACustomDataResponse& existing,
                       InputProcessor& processor, std::optional<std::string>& version) {
  KACustomDataResponse collection;
  const std::vector<KACustomDataVersion>* current = &existing.Item.Versions;
  if (current->empty()) {
    if (base::Error err = GetCustomDataVersion(apiClient, args.Portfolio, collection)) {
      return err;
    }
    current = &collection.Item.Versions;
  }
  RetentionPlan plan;
  if (base::Error err = PlanRetention(run, args.GlobalArgs, args.ForceDelete, *current, plan)) {
    return err;
  }
  if (!plan.goOn) return {};
  if (base::Error err = CheckUploadInput(args, processor)) return err;
  if (base::Error err = IncreaseCustomDataVersion(apiClient, args.Portfolio, collection)) {
    return err;
  }
  bool enabled = false;
  if (base::Error err = ApplyRetention(apiClient, plan, collection, args.Portfolio, enabled)) {
    return err;
  }
  if (!enabled) return {};
  version.emplace();
  // The new version is named too: it is the one a failed run's rows left are sent into.
  if (!collection.Item.Versions.empty()) {
    version = collection.Item.Versions.front().Version;
    run.console.Err(fmt::format("Using custom data version:  {}\n", *version));
  }
  return {};
}

// Settles the version to write into: the one the command line names or the newest, or a new
// one. CheckUploadInput runs before the first call that changes the collection, and leaves in
// `processor` the rows of a checked workbook. No `version` when retention stopped the upload.
base::Error chooseVersion(const base::RunContext& run, const UploadArgs& args,
                          const KavroApiClient& apiClient, const KACustomDataResponse& existing,
                          InputProcessor& processor, std::optional<std::string>& version) {
  if (!args.AppendMode && args.VersionId.empty()) {
    return newVersion(run, args, apiClient, existing, processor, version);
  }
  std::string given;
  if (base::Error err = existingVersion(run, args, apiClient, given)) return err;
  if (base::Error err = CheckUploadInput(args, processor)) return err;
  version = std::move(given);
  return {};
}

// The command that sends the rows of `list` into `version`: the options that shape what is
// sent are repeated, the token is not (it is taken as the first run took it).
std::string finishCommand(const UploadArgs& args, const KavroApiClient& apiClient,
                          const std::string& version, const std::string& list) {
  std::string command = "kavro";
  if (const std::string& url = args.GlobalArgs.BaseUrl; !url.empty() && url != kDefaultBaseUrl) {
    command += " --baseUrl " + base::ShellWord(url);
  }
  // The command of each type is named as the service names the type, but for "person".
  const std::string& type =
      apiClient.collectionType == "person" ? kPeopleCommand : apiClient.collectionType;
  command += fmt::format(" {} upload -c {} --version-id {}", type, base::ShellWord(args.Portfolio),
                         base::ShellWord(version));
  if (args.UploadMaxBytes != kDefaultUploadMaxBytes) {
    command += fmt::format(" --upload-max-bytes {}", args.UploadMaxBytes);
  }
  return command + " " + base::ShellWord(list);
}

// The entries of the keys the service turned down, in one batch per chunk.
ReportBatch rejectedKeys(const KAResponse& answer) {
  ReportBatch batch;
  batch.reserve(answer.Errors.size());
  for (const auto& [key, message] : answer.Errors) {
    batch.push_back(ReportEntry{key, "invalid", base::Error::Msg(message)});
  }
  return batch;
}

// Ends a report task on an early way out (an exception) of the pipeline that feeds it: the
// task is told to drop its report and sees the end of its channel. After the normal end both
// have already happened.
struct DropReport {
  std::stop_source& discard;
  ReportChannel& reportChan;
  ~DropReport() {
    discard.request_stop();
    reportChan->Close();
  }
};

// The tasks of one reading of the input as the upload makes it: input processing and the
// byte-bounded chunker in one group, whose chunks the caller receives, and the report task in a
// group of its own, so that the pipeline can be drained while the report task still waits.
// Close() is the one way a reading ends.
class ChunkPipeline {
 public:
  // With a `report` path the entries go to that report (and its figures to `result`); without,
  // they are read and dropped.
  ChunkPipeline(const UploadArgs& args, const InputProcessor& reader, const std::string* report,
                RunResult* result) {
    if (report != nullptr) {
      WriteCustomDataReport(reports_, reportChan_, *report, args.GlobalArgs.Silent,
                            reader.Run->console, discard_.get_token(), incomplete_.get_token(),
                            result);
    } else {
      reports_.Go([reportChan = reportChan_](std::stop_token) {
        ReportBatch entries;
        while (reportChan->Recv(entries)) {
        }
        return base::Error();
      });
    }
    ItemChannel items = reader.ProcessInput(group_, reportChan_);
    chunks_ = ChunkOfMaxBytes(group_, items, args.UploadMaxBytes, reader.Run->console);
  }

  ChunkChannel& chunks() { return chunks_; }
  /// The report's channel, open until Close(); a send to it always completes, as the report
  /// task drains it to its end.
  ReportChannel& reports() { return reportChan_; }
  /// Stopped once a stage has failed.
  std::stop_token failed() const { return group_.Token(); }
  /// Stops the stages without an error of their own.
  void Cancel() { group_.Cancel(); }

  struct Ending {
    base::Error pipeline;  ///< the first error of a stage
    base::Error report;    ///< the report task's error
  };
  /// Waits for the stages, then ends the report: dropped when a stage failed or `drop`, marked
  /// incomplete when `incomplete`. Input processing may still be winding down after a
  /// cancellation, and it must be done sending before the report channel closes.
  Ending Close(bool drop, bool incomplete) {
    Ending ending;
    ending.pipeline = group_.Wait();
    if (ending.pipeline || drop) discard_.request_stop();
    if (incomplete) incomplete_.request_stop();
    reportChan_->Close();
    ending.report = reports_.Wait();
    return ending;
  }

 private:
  std::stop_source discard_;
  std::stop_source incomplete_;
  base::TaskGroup reports_;
  ReportChannel reportChan_ = base::MakeChannel<ReportBatch>(100);
  // On an early way out (an exception) the pipeline group, declared below, ends first.
  DropReport dropReport_{discard_, reportChan_};
  base::TaskGroup group_;
  ChunkChannel chunks_;
};

// The end of an upload that left rows unsent: the retry list is completed and named, with the
// command that sends its rows into the same version.
void listRowsLeft(base::Console& console, const UploadArgs& args, const KavroApiClient& apiClient,
                  const std::string& version, RetryList& retry, RunResult& result) {
  retry.Finish("keys not sent");
  result.keysLeft = retry.size();
  if (!retry.written()) return;
  result.retryList = retry.path();
  if (!args.GlobalArgs.Silent) {
    console.Out(
        fmt::format("incomplete: {} keys left, listed in {}\n", retry.size(), retry.path()));
  }
  console.Err(fmt::format("to send them into the same version, run: {}\n",
                          finishCommand(args, apiClient, version, retry.path())));
}

// Reads the input, cuts it into chunks and uploads them one at a time on this thread; keys the
// service rejects are reported "invalid".
base::Error sendChunks(const base::RunContext& run, const UploadArgs& args,
                       const KavroApiClient& apiClient, const InputProcessor& inputProcessor,
                       const std::string& version, RunResult& result) {
  base::Console& console = run.console;
  // A first SIGINT or SIGTERM stops the sending, not the run: the rest of the input goes to
  // the retry list, and the report says what was settled before the process ends with the
  // signal. A second one ends the process at once, the unfinished list with it. A stop
  // requested on the run does what a first signal does.
  base::InterruptWatch interrupts;
  std::stop_source stopSending;
  auto requestStop = [&stopSending] { stopSending.request_stop(); };
  std::stop_callback onSignal(interrupts.token(), requestStop);
  std::stop_callback onRunStop(run.stop, requestStop);
  const std::stop_token interrupted = stopSending.get_token();
  // The reader runs ahead of the uploads; its log lines come with the chunks and are written
  // here, so that a failed chunk follows only the lines of the rows up to it. The report is
  // dropped when the input failed, and marked incomplete when rows were left unsent.
  InputProcessor reader = inputProcessor;
  reader.HoldLog = true;
  ChunkPipeline pipeline(args, reader, &*args.Report, &result);

  // After a failed chunk or an interrupt nothing more is sent: that chunk and every later one,
  // to the end of the input, go to the retry list instead, and out of the report.
  RetryList retry(RetryRowsPath(*args.Report), console);
  auto keep = [&retry, &pipeline](const Chunk& unsent) {
    ReportBatch left;
    left.reserve(unsent.size());
    for (const CustomDataInputItem& item : unsent) {
      retry.AddRow(item);
      left.push_back(ReportEntry{item.Key.str(), std::string(kLeftStatus), {}});
    }
    pipeline.reports()->Send(std::move(left), std::stop_token{});
  };
  // A retry wait ends early on a failed stage or an interrupt.
  std::stop_source halt;
  auto stopHalt = [&halt] { halt.request_stop(); };
  std::stop_callback onCancel(pipeline.failed(), stopHalt);
  std::stop_callback onInterrupt(interrupted, stopHalt);
  // Says at once what the run now waits for, and what a second interrupt would cost.
  std::stop_callback announce(interrupted, [&retry, &console] {
    console.Err(fmt::format(
        "interrupted: nothing more is sent, the rows left are being listed in {} (interrupt "
        "again to stop at once, without that list)\n",
        retry.path()));
  });
  base::Error chunkErr;
  Chunk chunk;
  while (pipeline.chunks()->Recv(chunk)) {
    if (!chunk.Log.empty()) console.Err(chunk.Log);
    if (chunk.empty()) continue;  // the lines after the last row
    // Drained: nothing is uploaded after a failure.
    if (pipeline.failed().stop_requested()) continue;
    if (chunkErr || interrupted.stop_requested()) {
      keep(chunk);
      continue;
    }
    KAResponse answer;
    if (base::Error err = ProcessChunk(run.surroundings.tempDir, chunk, apiClient, args, answer,
                                       halt.get_token())) {
      // A retry wait cut short by a failed stage: that stage's error ends the run, and no
      // later line of the input is shown.
      if (pipeline.failed().stop_requested()) break;
      // A chunk cut short by an interrupt is left like the rest; a failed one ends the run.
      if (!interrupted.stop_requested()) chunkErr = std::move(err);
      keep(chunk);
      continue;
    }
    if (!answer.Errors.empty()) pipeline.reports()->Send(rejectedKeys(answer), std::stop_token{});
  }

  const ChunkPipeline::Ending ending = pipeline.Close(false, retry.size() > 0);
  // Input that failed to read leaves the list short of its end.
  if (ending.pipeline) {
    retry.Abandon();
    return chunkErr ? chunkErr : ending.pipeline;
  }
  listRowsLeft(console, args, apiClient, version, retry, result);
  interrupts.Reraise();
  if (chunkErr || ending.report) return chunkErr ? chunkErr : ending.report;
  // Stopped by the run rather than by a signal: it did not reach its end, so it did not succeed.
  return interrupted.stop_requested() ? base::Cancelled() : base::Error();
}

// One reading of the whole input as the upload makes it, sending nothing: its rows, their
// keys and the size of every chunk file. With `report`, the entries go to the report an upload
// whose every chunk the service took would write (the dry run); without, they are dropped.
// Returns the error the upload would end with.
base::Error readWholeInput(const UploadArgs& args, const InputProcessor& processor,
                           const std::string* report, RunResult* result = nullptr) {
  ChunkPipeline pipeline(args, processor, report, result);
  base::Error chunkErr;
  std::uint64_t number = 0;
  Chunk chunk;
  while (pipeline.chunks()->Recv(chunk)) {
    if (chunkErr) continue;
    if ((chunkErr = CheckChunkFile(chunk, ++number))) pipeline.Cancel();
  }
  const ChunkPipeline::Ending ending = pipeline.Close(static_cast<bool>(chunkErr), false);
  if (chunkErr) return chunkErr;
  return ending.pipeline ? ending.pipeline : ending.report;
}

// What an upload can know to fail without reading its input or sending anything.
base::Error checkUploadSetup(const UploadArgs& args, std::string_view tempDir) {
  if (args.UploadMaxBytes > kMaxChunkFileBytes) {
    return base::Error::Msg(
        fmt::format("--upload-max-bytes {} is above {}, the largest chunk file the service takes",
                    args.UploadMaxBytes, kMaxChunkFileBytes));
  }
  if (base::Error err = base::CheckWritable(*args.Report)) return err;
  base::TempFile probe;
  if (base::Error err = base::TempFile::Create(tempDir, "file_upload", probe)) return err;
  return {};
}

// What is refused before anything reaches the service.
base::Error checkCommandLine(const UploadArgs& args) {
  // The chunker could not make a single chunk, yet a new version would already have been made
  // and older ones deleted.
  if (args.UploadMaxBytes < 1) {
    return base::Error::Msg("ChunkOfMaxBytes must use a chunksize greater than 0");
  }
  return CheckRunFiles(*args.Input, nullptr, 0, *args.Report, RetryRowsPath(*args.Report));
}

// The dry run: the input read once as the upload reads it, whatever version it names, and every
// chunk file measured; the report is the one of an upload whose every chunk was taken.
base::Error dryRun(const UploadArgs& args, const InputProcessor& inputProcessor,
                   RunResult& result) {
  if (base::Error err = checkUploadSetup(args, inputProcessor.Run->surroundings.tempDir)) {
    return err;
  }
  InputProcessor dry = inputProcessor;
  dry.WorkbookChecked = true;  // nothing reaches the service before the reading ends
  // A dry run is asked whether the file is right: a file surely meant for another separator or
  // line end is its error, where an upload only warns.
  dry.RefuseDoubtfulText = true;
  return readWholeInput(args, dry, &*args.Report, &result);
}

}  // namespace

base::Error CheckUploadInput(const UploadArgs& args, InputProcessor& processor) {
  const base::RunContext& run = *processor.Run;
  if (base::Error err = checkUploadSetup(args, run.surroundings.tempDir)) return err;
  const bool workbook = IsWorkbookName(processor.InputFile);
  // A pipe can be read only once: its faults are met as the upload reads it.
  if (!workbook && base::IsStreamFile(processor.InputFile)) return {};
  InputProcessor check = processor;
  check.Silent = true;
  check.Logging = false;
  check.WorkbookChecked = true;
  std::shared_ptr<RowSpool> spool;
  if (workbook) {
    // This is the workbook's one parse: the upload reads the rows back from the spool.
    std::uint64_t size = 0;
    if (base::Error err = base::StatFile(processor.InputFile, size)) return err;
    if (!processor.Silent && size > 1'000'000) {
      run.console.Err("Opening " + processor.InputFile + "  (this could take some time) ...\n");
    }
    if (base::Error err = RowSpool::Create(run.surroundings.tempDir, spool)) return err;
    check.Record = spool;
  }
  if (base::Error err = readWholeInput(args, check, nullptr)) {
    // The upload's reading would have logged its header decision and skipped rows before
    // meeting the fault: read again to the same place, logging, so the run says the same.
    check.Logging = true;
    check.Record = nullptr;
    base::Error again = readWholeInput(args, check, nullptr);
    return again ? again : err;
  }
  if (spool) {
    if (base::Error err = spool->Finish()) return err;
    processor.Spool = std::move(spool);
  }
  return {};
}

base::Error ProcessChunk(std::string_view tempDir, const Chunk& taxIds,
                         const KavroApiClient& apiClient, const UploadArgs& args, KAResponse& out,
                         std::stop_token stop) {
  out = KAResponse{};
  base::TempFile file;
  base::Error err = PrepareFile(tempDir, taxIds, file);
  if (!err) err = UploadRequest(apiClient, args, file.path(), out, stop);
  file.Remove();
  return err;
}

base::Error ExecuteGenericUpload(const UploadArgs& args, const KavroApiClient& apiClient,
                                 const InputProcessor& inputProcessor, const base::RunContext& run,
                                 RunResult* result) {
  RunResult unused;
  RunResult& summary = result != nullptr ? *result : unused;
  summary.collection = args.Portfolio;
  summary.dryRun = args.DryRun;
  // The header, unless silent.
  PrintHeader(run.console, args.GlobalArgs,
              fmt::format("Report file will be saved at {}\n\n", *args.Report));
  // What is refused before anything reaches the service.
  if (base::Error err = checkCommandLine(args)) return err;
  // The collection must exist.
  KACustomDataResponse existing;
  if (base::Error err = CheckCustomDataExists(apiClient, args.Portfolio, existing)) return err;
  // A dry run ends with the reading of the input.
  if (args.DryRun) return dryRun(args, inputProcessor, summary);
  // The version to write into, the input checked before the collection changes; a checked
  // workbook is read back from the rows the check kept.
  InputProcessor processor = inputProcessor;
  std::optional<std::string> version;
  if (base::Error err = chooseVersion(run, args, apiClient, existing, processor, version)) {
    return err;
  }
  // Retention stopped the upload: the deletions refused, or the newest version not the new one.
  if (!version) return {};
  summary.version = *version;
  // The chunks, uploaded one at a time; the rows left go to the retry list.
  return sendChunks(run, args, apiClient, processor, *version, summary);
}

base::Outcome UploadOutcome(const base::Error& err) {
  if (!err) return base::Outcome::Success();
  return base::Outcome::Failed(err, base::Outcome::Stream::kOut, "ERROR:\n ");
}

}  // namespace kavro::common
