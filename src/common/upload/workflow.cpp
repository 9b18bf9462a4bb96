#include "common/upload/workflow.hpp"

#include <emmintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/byte_source.hpp"
#include "base/console.hpp"
#include "base/csv.hpp"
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

// Chunk files are written in pieces of this size: a few system calls per chunk, and no copy
// of a whole chunk's text next to its items.
constexpr size_t kWriteBufferBytes = 64 * 1024;

// True when `field` holds a comma, a double quote or a line break: 16 bytes at a time, as the
// fields are short and most hold none of them.
bool needsQuotes(std::string_view field) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  auto any = [&](__m128i v) {
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    return _mm_movemask_epi8(hits) != 0;
  };
  const char* p = field.data();
  size_t left = field.size();
  for (; left >= 16; p += 16, left -= 16) {
    if (any(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) return true;
  }
  if (left == 0) return false;
  // The tail is copied rather than read past the field's end; zero bytes match nothing.
  alignas(16) char tail[16] = {};
  std::memcpy(tail, p, left);
  return any(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
}

// Writes one chunk-file field, as base::AppendCsvField would. A field with a comma, a quote or
// a line break is quoted whatever else it holds, its quotes doubled in runs; one without them
// that starts with a printable ASCII byte other than a blank is copied as it is; only the rest
// (a leading blank or non-ASCII byte, or "\.") takes the general rule, which knows white space
// in the Unicode sense. It writes at `p`, which has room for twice the field's size and two bytes
// more (its largest form: quoted, every byte a quote), and returns the end: no capacity check per
// piece.
char* putField(char* p, std::string_view field) {
  if (field.empty()) return p;
  if (!needsQuotes(field)) {
    const auto first = static_cast<unsigned char>(field.front());
    if (first > ' ' && first < 0x80 && field != "\\.") {
      std::memcpy(p, field.data(), field.size());
      return p + field.size();
    }
    std::string general;
    base::AppendCsvField(general, field);
    std::memcpy(p, general.data(), general.size());
    return p + general.size();
  }
  *p++ = '"';
  size_t start = 0;
  for (size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', start)) {
    std::memcpy(p, field.data() + start, q + 1 - start);
    p += q + 1 - start;
    *p++ = '"';
    start = q + 1;
  }
  std::memcpy(p, field.data() + start, field.size() - start);
  p += field.size() - start;
  *p++ = '"';
  return p;
}

size_t fieldRoom(std::string_view field) { return 2 * field.size() + 2; }

// The --upload-max-bytes default: a command that finishes a run repeats any other value, so
// that its chunks are cut where the first run's would have been.
constexpr std::int64_t kDefaultUploadMaxBytes = 700'000;
const std::string kPeopleCommand = "people";

// The bytes of a key a refused chunk is named by: a key can be a whole oversized line.
constexpr size_t kShownKeyBytes = 64;

// Makes the text of the chunk file of `taxIds` and hands it to `write` in pieces; `size` is
// its length in bytes. The upload writes the pieces to the file; a check only counts them, so
// that it measures exactly what the upload would send.
template <typename Write>
base::Error writeChunkText(const Chunk& taxIds, Write&& write, std::int64_t& size) {
  std::vector<std::string_view> columns;
  if (!taxIds.empty()) {
    for (const ItemData::Field& field : taxIds.front().Data) columns.push_back(field.name);
  }

  // The buffer is sized once and written through a pointer; a record goes in whole once the
  // room its fields could take at most is there.
  std::string buffer(kWriteBufferBytes, '\0');
  size_t used = 0;
  size = 0;
  base::Error writeErr;
  auto flush = [&] {
    size += static_cast<std::int64_t>(used);
    if (!writeErr) writeErr = write(std::string_view(buffer.data(), used));
    used = 0;
  };
  auto makeRoom = [&](size_t room) {
    if (used + room <= buffer.size()) return;
    flush();
    if (room > buffer.size()) buffer.resize(room);
  };
  size_t room = 4 + columns.size();
  for (std::string_view column : columns) room += fieldRoom(column);
  makeRoom(room);
  char* p = buffer.data();
  std::memcpy(p, "key", 3);
  p += 3;
  for (std::string_view column : columns) {
    *p++ = ',';
    p = putField(p, column);
  }
  *p++ = '\n';
  used = static_cast<size_t>(p - buffer.data());

  std::vector<std::string_view> values(columns.size());
  for (const CustomDataInputItem& item : taxIds) {
    // Items of one input share their columns; look a value up only when they do not line up.
    const bool sameColumns = item.Data.size() == columns.size();
    const std::string_view key = item.Key;
    room = fieldRoom(key) + columns.size() + 1;
    for (size_t i = 0; i < columns.size(); ++i) {
      const ItemData::Field field = sameColumns ? item.Data.at(i) : ItemData::Field{};
      if (sameColumns && field.name == columns[i]) {
        values[i] = field.value;
      } else {
        values[i] = item.Data.Find(columns[i]).value_or(std::string_view());
      }
      room += fieldRoom(values[i]);
    }
    makeRoom(room);
    p = putField(buffer.data() + used, key);
    for (std::string_view value : values) {
      *p++ = ',';
      p = putField(p, value);
    }
    *p++ = '\n';
    used = static_cast<size_t>(p - buffer.data());
    if (used >= kWriteBufferBytes) flush();
  }
  flush();
  return writeErr;
}

// Settles the version to write into. `goOn` is false when version retention stopped the upload
// without an error. `existing` is the collection as the existence check described it.
// `checkInput` runs before the first call that changes the collection. `version` is the version
// written into.
base::Error chooseVersion(const base::RunContext& run, const UploadArgs& args,
                          const KavroApiClient& apiClient, const KACustomDataResponse& existing,
                          const std::function<base::Error()>& checkInput, bool& goOn,
                          std::string& version) {
  goOn = false;
  const GlobalArgs& global = args.GlobalArgs;
  KACustomDataResponse collection;
  if (args.AppendMode || !args.VersionId.empty()) {
    if (base::Error err = GetCustomDataVersion(apiClient, args.Portfolio, collection)) {
      return err;
    }
    const std::vector<KACustomDataVersion>& versions = collection.Item.Versions;
    if (!args.VersionId.empty()) {
      // A listing may name one id more than once; any copy that is not enabled refuses it.
      bool found = false;
      for (const KACustomDataVersion& version : versions) {
        if (version.Version != args.VersionId) continue;
        found = true;
        if (version.Status != "enabled") {
          return base::Error::Msg(
              fmt::format("Version '{}' is in status '{}', you can only upload data in version "
                          "with status 'enabled'\n",
                          args.VersionId, version.Status));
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
    if (base::Error err = checkInput()) return err;
    goOn = true;
    return {};
  }
  // Retention is settled on the collection as it stands, before the new version is made: a
  // refusal, or a question nobody can answer (no terminal), then leaves everything unchanged.
  // The new version, "new", does not count, so the versions to delete are the same after it.
  const std::vector<KACustomDataVersion>* current = &existing.Item.Versions;
  if (current->empty()) {
    if (base::Error err = GetCustomDataVersion(apiClient, args.Portfolio, collection)) {
      return err;
    }
    current = &collection.Item.Versions;
  }
  RetentionPlan plan;
  if (base::Error err = PlanRetention(run, global, args.ForceDelete, *current, plan)) {
    return err;
  }
  if (!plan.goOn) return {};
  if (base::Error err = checkInput()) return err;
  if (base::Error err = IncreaseCustomDataVersion(apiClient, args.Portfolio, collection)) {
    return err;
  }
  if (base::Error err = ApplyRetention(apiClient, plan, collection, args.Portfolio, goOn)) {
    return err;
  }
  // The new version is named too: it is the one a failed run's rows left are sent into.
  if (goOn && !collection.Item.Versions.empty()) {
    version = collection.Item.Versions.front().Version;
    run.console.Err(fmt::format("Using custom data version:  {}\n", version));
  }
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

base::Error runPipeline(const base::RunContext& run, const UploadArgs& args,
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
  // The report task lives in a group of its own: after a failed chunk the pipeline is drained
  // while the report task still waits. It drops its report when the input failed, and marks
  // it incomplete when rows were left unsent.
  std::stop_source discard;
  std::stop_source incomplete;
  base::TaskGroup reports;
  ReportChannel reportChan = base::MakeChannel<ReportBatch>(100);
  // On an early way out (an exception) the pipeline group, declared below, ends first.
  DropReport dropReport{discard, reportChan};
  base::TaskGroup g;
  // The reader runs ahead of the uploads; its log lines come with the chunks and are written
  // here, so that a failed chunk follows only the lines of the rows up to it.
  InputProcessor reader = inputProcessor;
  reader.HoldLog = true;
  ItemChannel items = reader.ProcessInput(g, reportChan);
  WriteCustomDataReport(reports, reportChan, *args.Report, args.GlobalArgs.Silent, console,
                        discard.get_token(), incomplete.get_token(), &result);
  ChunkChannel chunks = ChunkOfMaxBytes(g, items, args.UploadMaxBytes, console);

  // After a failed chunk or an interrupt nothing more is sent: that chunk and every later one,
  // to the end of the input, go to the retry list instead, and out of the report.
  RetryList retry(RetryRowsPath(*args.Report), console);
  auto keep = [&retry, &reportChan](const Chunk& unsent) {
    ReportBatch left;
    left.reserve(unsent.size());
    for (const CustomDataInputItem& item : unsent) {
      retry.AddRow(item);
      left.push_back(ReportEntry{item.Key.str(), std::string(kLeftStatus), {}});
    }
    // The report task drains the channel to its end, so this send always completes.
    reportChan->Send(std::move(left), std::stop_token{});
  };
  // A retry wait ends early on a failed stage or an interrupt.
  std::stop_source halt;
  auto stopHalt = [&halt] { halt.request_stop(); };
  std::stop_callback onCancel(g.Token(), stopHalt);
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
  while (chunks->Recv(chunk)) {
    if (!chunk.Log.empty()) console.Err(chunk.Log);
    if (chunk.empty()) continue;               // the lines after the last row
    if (g.Token().stop_requested()) continue;  // drain: nothing is uploaded after a failure
    if (chunkErr || interrupted.stop_requested()) {
      keep(chunk);
      continue;
    }
    KAResponse answer;
    if (base::Error err = ProcessChunk(run.surroundings.tempDir, chunk, apiClient, args, answer,
                                       halt.get_token())) {
      // A retry wait cut short by a failed stage ends with that stage's error.
      if (g.Token().stop_requested()) {
        discard.request_stop();
        base::Error stageErr = g.Wait();
        reportChan->Close();
        reports.Wait();
        retry.Abandon();
        return stageErr ? stageErr : err;
      }
      // A chunk cut short by an interrupt is left like the rest; a failed one ends the run.
      if (!interrupted.stop_requested()) chunkErr = std::move(err);
      keep(chunk);
      continue;
    }
    if (!answer.Errors.empty()) {
      ReportBatch rejected = rejectedKeys(answer);
      // The report task drains the channel to its end, so this send always completes.
      reportChan->Send(std::move(rejected), std::stop_token{});
    }
  }

  // The chunker has ended; input processing may still be winding down after a cancellation,
  // and it must be done sending before the report channel closes.
  base::Error pipelineErr = g.Wait();
  if (pipelineErr) discard.request_stop();
  if (retry.size() > 0) incomplete.request_stop();
  reportChan->Close();
  base::Error reportErr = reports.Wait();
  // Input that failed to read leaves the list short of its end.
  if (pipelineErr) {
    retry.Abandon();
    return chunkErr ? chunkErr : pipelineErr ? pipelineErr : reportErr;
  }
  retry.Finish("keys not sent");
  result.keysLeft = retry.size();
  if (retry.written()) {
    result.retryList = retry.path();
    if (!args.GlobalArgs.Silent) {
      console.Out(
          fmt::format("incomplete: {} keys left, listed in {}\n", retry.size(), retry.path()));
    }
    console.Err(fmt::format("to send them into the same version, run: {}\n",
                            finishCommand(args, apiClient, version, retry.path())));
  }
  interrupts.Reraise();
  if (chunkErr || reportErr) return chunkErr ? chunkErr : reportErr;
  // Stopped by the run rather than by a signal: it did not reach its end, so it did not succeed.
  return interrupted.stop_requested() ? base::Cancelled() : base::Error();
}

// One reading of the whole input as the upload makes it, sending nothing: its rows, their
// keys and the size of every chunk file. With `report`, the entries go to the report an upload
// whose every chunk the service took would write (the dry run); without, they are dropped.
// Returns the error the upload would end with.
base::Error readWholeInput(const UploadArgs& args, const InputProcessor& processor,
                           const std::string* report, RunResult* result = nullptr) {
  std::stop_source discard;
  base::TaskGroup reports;
  ReportChannel reportChan = base::MakeChannel<ReportBatch>(100);
  // On an early way out (an exception) the pipeline group, declared below, ends first.
  DropReport dropReport{discard, reportChan};
  if (report != nullptr) {
    WriteCustomDataReport(reports, reportChan, *report, args.GlobalArgs.Silent,
                          processor.Run->console, discard.get_token(), {}, result);
  } else {
    reports.Go([reportChan](std::stop_token) {
      ReportBatch entries;
      while (reportChan->Recv(entries)) {
      }
      return base::Error();
    });
  }
  base::TaskGroup g;
  ItemChannel items = processor.ProcessInput(g, reportChan);
  ChunkChannel chunks = ChunkOfMaxBytes(g, items, args.UploadMaxBytes, processor.Run->console);
  base::Error chunkErr;
  std::uint64_t number = 0;
  Chunk chunk;
  while (chunks->Recv(chunk)) {
    if (chunkErr) continue;
    if ((chunkErr = CheckChunkFile(chunk, ++number))) g.Cancel();
  }
  // Input processing must be done sending before the report channel closes.
  base::Error pipelineErr = g.Wait();
  if (chunkErr || pipelineErr) discard.request_stop();
  reportChan->Close();
  base::Error reportErr = reports.Wait();
  if (chunkErr) return chunkErr;
  return pipelineErr ? pipelineErr : reportErr;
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

base::Error PrepareFile(std::string_view tempDir, const Chunk& taxIds, base::TempFile& file) {
  if (base::Error err = base::TempFile::Create(tempDir, "file_upload", file)) return err;
  std::int64_t size = 0;
  base::Error writeErr = writeChunkText(
      taxIds, [&file](std::string_view piece) { return file.Write(piece); }, size);
  base::Error closeErr = file.Close();
  if (writeErr) return writeErr;
  if (closeErr) return closeErr;
  if (size > kMaxChunkFileBytes) {
    return base::Error::Msg(
        fmt::format("Can't process a chunk of size {} bytes (path: {})\n", size, file.path()));
  }
  return {};
}

base::Error CheckChunkFile(const Chunk& taxIds, std::uint64_t number) {
  std::int64_t size = 0;
  if (base::Error err = writeChunkText(
          taxIds, [](std::string_view) { return base::Error(); }, size)) {
    return err;
  }
  if (size <= kMaxChunkFileBytes) return {};
  std::string first(taxIds.empty() ? std::string_view() : taxIds.front().Key.view());
  // A key can be a whole oversized line: enough of it to find the row.
  if (first.size() > kShownKeyBytes) first = first.substr(0, kShownKeyBytes) + "...";
  return base::Error::Msg(
      fmt::format("Can't process a chunk of size {} bytes (chunk {}, first key {})\n", size, number,
                  base::Quote(first)));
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
  if (result == nullptr) result = &unused;
  result->collection = args.Portfolio;
  result->dryRun = args.DryRun;
  PrintHeader(run.console, args.GlobalArgs,
              fmt::format("Report file will be saved at {}\n\n", *args.Report));
  // Refused before anything reaches the service: the chunker could not make a single chunk,
  // yet a new version would already have been made and older ones deleted.
  if (args.UploadMaxBytes < 1) {
    return base::Error::Msg("ChunkOfMaxBytes must use a chunksize greater than 0");
  }
  if (base::Error err =
          CheckRunFiles(*args.Input, nullptr, 0, *args.Report, RetryRowsPath(*args.Report))) {
    return err;
  }
  KACustomDataResponse existing;
  if (base::Error err = CheckCustomDataExists(apiClient, args.Portfolio, existing)) return err;
  // A dry run reads the input once as the upload would, whatever version it names.
  if (args.DryRun) {
    if (base::Error err = checkUploadSetup(args, run.surroundings.tempDir)) return err;
    InputProcessor dry = inputProcessor;
    dry.WorkbookChecked = true;  // nothing reaches the service before the reading ends
    // A dry run is asked whether the file is right: a file surely meant for another separator or
    // line end is its error, where an upload only warns.
    dry.RefuseDoubtfulText = true;
    return readWholeInput(args, dry, &*args.Report, result);
  }
  // A checked workbook is read back from the rows kept by the check.
  InputProcessor processor = inputProcessor;
  auto checkInput = [&] { return CheckUploadInput(args, processor); };
  bool goOn = false;
  std::string version;
  if (base::Error err = chooseVersion(run, args, apiClient, existing, checkInput, goOn, version)) {
    return err;
  }
  if (!goOn) return {};
  result->version = version;
  return runPipeline(run, args, apiClient, processor, version, *result);
}

base::Outcome UploadOutcome(const base::Error& err) {
  if (!err) return base::Outcome::Success();
  return base::Outcome::Failed(err, base::Outcome::Stream::kOut, "ERROR:\n ");
}

}  // namespace kavro::common
