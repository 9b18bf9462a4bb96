#include "common/upload/workflow.hpp"

#include <emmintrin.h>
#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/csv.hpp"
#include "base/task_group.hpp"
#include "common/output/reports.hpp"
#include "common/output/retry.hpp"
#include "common/output/run_files.hpp"
#include "common/request/bulk.hpp"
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

// Records of the input read before anything changes on the service: enough to meet a wrong
// file, a missing header or broken quoting, cheap against any upload.
constexpr std::uint64_t kCheckedRecords = 100;

// Settles the version to write into. `goOn` is false when version retention stopped the upload
// without an error. `checkInput` runs before the first call that changes the collection.
base::Error chooseVersion(const UploadArgs& args, const KavroApiClient& apiClient,
                          std::istream& answers, const std::function<base::Error()>& checkInput,
                          bool& goOn, std::string& chosen) {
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
      base::console::Err(fmt::format("Using custom data version:  {}\n", args.VersionId));
      chosen = args.VersionId;
    } else {
      // Without a version the service writes into its newest one; with none there is nothing
      // the rows could go into.
      if (versions.empty()) {
        return base::Error::Msg(
            fmt::format("Collection '{}' has no version to append to", args.Portfolio));
      }
      base::console::Err(fmt::format("Using custom data version:  {}\n", versions.front().Version));
      chosen = versions.front().Version;
    }
    if (base::Error err = checkInput()) return err;
    goOn = true;
    return {};
  }
  if (base::Error err = checkInput()) return err;
  if (base::Error err = IncreaseCustomDataVersion(apiClient, args.Portfolio, collection)) {
    return err;
  }
  base::Error err = EnableLatestVersion(apiClient, global, args.ForceDelete, collection,
                                        args.Portfolio, goOn, answers);
  if (!err && goOn && !collection.Item.Versions.empty()) {
    chosen = collection.Item.Versions.front().Version;
  }
  return err;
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

// With `dryRun` the chunks are made and dropped: the report is the one an upload whose every
// chunk the service took would write.
base::Error runPipeline(const UploadArgs& args, const KavroApiClient& apiClient,
                        const InputProcessor& inputProcessor, bool dryRun, RunResult* result) {
  // The report task lives in a group of its own: after a failed chunk the pipeline is drained
  // while the report task still waits, and is then told to drop its report.
  std::stop_source discard;
  base::TaskGroup reports;
  ReportChannel reportChan = base::MakeChannel<ReportBatch>(100);
  // On an early way out (an exception) the pipeline group, declared below, ends first; then
  // the report task is told to drop its report and sees the end of its channel. After the
  // normal end both have already happened.
  struct DropReport {
    std::stop_source& discard;
    ReportChannel& reportChan;
    ~DropReport() {
      discard.request_stop();
      reportChan->Close();
    }
  } dropReport{discard, reportChan};
  base::TaskGroup g;
  ItemChannel items = inputProcessor.ProcessInput(g, reportChan);
  WriteCustomDataReport(reports, reportChan, *args.Report, args.GlobalArgs.Silent,
                        discard.get_token(), result);
  ChunkChannel chunks = ChunkOfMaxBytes(g, items, args.UploadMaxBytes);

  // After a failed chunk nothing more is sent: that chunk and every later one, to the end of
  // the input, go to the retry list instead.
  RetryList retry(*args.Report);
  auto keep = [&retry](const Chunk& unsent) {
    for (const CustomDataInputItem& item : unsent) retry.Add(item.Key);
  };
  base::Error chunkErr;
  Chunk chunk;
  while (chunks->Recv(chunk)) {
    if (g.Token().stop_requested()) continue;  // drain: nothing is uploaded after a failure
    if (chunkErr) {
      keep(chunk);
      continue;
    }
    if (dryRun) continue;
    KAResponse answer;
    if (base::Error err = ProcessChunk(chunk, apiClient, args, answer, g.Token())) {
      // A retry wait cut short by a failed stage ends with that stage's error.
      if (g.Token().stop_requested()) {
        discard.request_stop();
        base::Error stageErr = g.Wait();
        reportChan->Close();
        reports.Wait();
        retry.Abandon();
        return stageErr ? stageErr : err;
      }
      // A failed run keeps no report: it would call "valid" the keys that were never sent.
      discard.request_stop();
      chunkErr = std::move(err);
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
  reportChan->Close();
  base::Error reportErr = reports.Wait();
  if (chunkErr) {
    // Input that failed to read after the failed chunk leaves the list short of its end.
    if (pipelineErr) {
      retry.Abandon();
    } else {
      retry.Finish("keys not accepted");
      if (result != nullptr && retry.size() > 0) {
        result->keysLeft = retry.size();
        result->retryList = retry.path();
      }
    }
    return chunkErr;
  }
  return pipelineErr ? pipelineErr : reportErr;
}

}  // namespace

base::Error CheckUploadInput(const UploadArgs& args, const InputProcessor& inputProcessor,
                             std::uint64_t records, InputCheck& out) {
  if (args.UploadMaxBytes > kMaxChunkFileBytes) {
    return base::Error::Msg(
        fmt::format("--upload-max-bytes {} is above {}, the largest chunk file the service takes",
                    args.UploadMaxBytes, kMaxChunkFileBytes));
  }
  if (base::Error err = CheckInput(inputProcessor, records, out)) return err;
  if (base::Error err = base::CheckWritable(*args.Report)) return err;
  base::TempFile probe;
  if (base::Error err = base::TempFile::Create("file_upload", probe)) return err;
  return {};
}

base::Error PrepareFile(const Chunk& taxIds, base::TempFile& file) {
  if (base::Error err = base::TempFile::Create("file_upload", file)) return err;
  std::vector<std::string_view> columns;
  if (!taxIds.empty()) {
    for (const ItemData::Field& field : taxIds.front().Data) columns.push_back(field.name);
  }

  // The buffer is sized once and written through a pointer; a record goes in whole once the
  // room its fields could take at most is there.
  std::string buffer(kWriteBufferBytes, '\0');
  size_t used = 0;
  std::int64_t size = 0;
  base::Error writeErr;
  auto flush = [&] {
    size += static_cast<std::int64_t>(used);
    if (!writeErr) writeErr = file.Write(std::string_view(buffer.data(), used));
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
  base::Error closeErr = file.Close();
  if (writeErr) return writeErr;
  if (closeErr) return closeErr;
  if (size > kMaxChunkFileBytes) {
    return base::Error::Msg(
        fmt::format("Can't process a chunk of size {} bytes (path: {})\n", size, file.path()));
  }
  return {};
}

base::Error ProcessChunk(const Chunk& taxIds, const KavroApiClient& apiClient,
                         const UploadArgs& args, KAResponse& out, std::stop_token stop) {
  out = KAResponse{};
  base::TempFile file;
  base::Error err = PrepareFile(taxIds, file);
  if (!err) err = UploadRequest(apiClient, args, file.path(), out, stop);
  file.Remove();
  return err;
}

base::Error ExecuteGenericUpload(const UploadArgs& args, const KavroApiClient& apiClient,
                                 const InputProcessor& inputProcessor, base::Console& console,
                                 std::istream& answers, RunResult* result) {
  RunResult unused;
  if (result == nullptr) result = &unused;
  result->collection = args.Portfolio;
  result->dryRun = args.DryRun;
  PrintHeader(console, args.GlobalArgs,
              fmt::format("Report file will be saved at {}\n\n", *args.Report));
  // Refused before anything reaches the service: the chunker could not make a single chunk,
  // yet a new version would already have been made and older ones deleted.
  if (args.UploadMaxBytes < 1) {
    return base::Error::Msg("ChunkOfMaxBytes must use a chunksize greater than 0");
  }
  if (base::Error err = CheckRunFiles(*args.Input, nullptr, 0, *args.Report)) return err;
  if (base::Error err = CheckCustomDataExists(apiClient, args.Portfolio)) return err;
  // A workbook checked whole here is not checked again by its reader.
  InputProcessor processor = inputProcessor;
  auto checkInput = [&] {
    InputCheck checked;
    base::Error err = CheckUploadInput(args, processor, kCheckedRecords, checked);
    processor.WorkbookChecked = !err && checked.read;
    return err;
  };
  // A dry run checks the input alone, whatever version it names.
  if (args.DryRun) {
    if (base::Error err = checkInput()) return err;
    return runPipeline(args, apiClient, processor, true, result);
  }
  bool goOn = false;
  if (base::Error err =
          chooseVersion(args, apiClient, answers, checkInput, goOn, result->version)) {
    return err;
  }
  if (!goOn) return {};
  return runPipeline(args, apiClient, processor, false, result);
}

base::Error ExecuteGenericUpload(const UploadArgs& args, const KavroApiClient& apiClient,
                                 const InputProcessor& inputProcessor, base::Console& console,
                                 RunResult* result) {
  return ExecuteGenericUpload(args, apiClient, inputProcessor, console, std::cin, result);
}

base::Outcome UploadOutcome(const base::Error& err) {
  if (!err) return base::Outcome::Success();
  return base::Outcome::Failed(err, base::Outcome::Stream::kOut, "ERROR:\n ");
}

}  // namespace kavro::common
