#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/outcome.hpp"
#include "base/run_context.hpp"
#include "common/args/args.hpp"
#include "common/input/chunk.hpp"
#include "common/input/processor.hpp"
#include "common/output/run_result.hpp"
#include "common/request/client.hpp"
#include "common/upload/chunk_file.hpp"

namespace kavro::common {

/// Checks, before anything changes on the service, what an upload can know to fail without
/// sending anything: `--upload-max-bytes` within kMaxChunkFileBytes, the report path writable,
/// a chunk file creatable in the temporary directory of the processor's run, and the whole input
/// read once as the upload will read it (file, header, rows, keys, and the size of every chunk
/// file), sending nothing and logging nothing unless it fails: then the log lines the upload's
/// reading would have written come before the error it would have ended with. A workbook's rows are
/// kept in `processor.Spool`, for the upload to read back instead of parsing the workbook again.
/// Input that can be read only once (a pipe or FIFO) is not read: its faults are met as the
/// upload reads it.
base::Error CheckUploadInput(const UploadArgs& args, InputProcessor& processor);

/// Writes the chunk file of `taxIds` in `tempDir`, uploads it with UploadRequest and removes it,
/// whatever happened. `out` is the service's answer (empty when the file could not be written).
/// A retry wait ends with Cancelled() as soon as `stop` is requested.
base::Error ProcessChunk(std::string_view tempDir, const Chunk& taxIds,
                         const KavroApiClient& apiClient, const UploadArgs& args, KAResponse& out,
                         std::stop_token stop = {});

/// The upload workflow shared by both collection types: the header (unless silent), the
/// collection check, the version choice (a given enabled version, the newest one in append
/// mode, or a new version: version retention is settled on the collection as it stands, its
/// question read from the answers of `run`, before the new version is made and exactly the versions
/// settled are deleted), then the pipeline: input processing, the report task and the
/// byte-bounded chunker in one task group, and the chunk uploads one at a time on this thread.
/// Keys the service rejects are reported "invalid". Returns the first error; none on success
/// and none when version retention stopped the upload. CheckUploadInput runs before the first
/// call that changes the collection (a new version, or the first chunk), so a bad input changes
/// nothing. Every upload names its version on standard error ("Using custom data version:  N").
/// After a failed chunk, a first interrupt or a stop requested on `run` nothing more is sent: the
/// rows of that chunk and of every later one, read to the end of the input, go with all their
/// columns to the RetryList
/// `<report>.retry.csv`, the report holds only the keys settled and says "complete": false, and
/// standard error shows the command that sends the rows left into the same version. A run
/// whose input fails writes no report. With DryRun only the collection check runs on the
/// service: the input is read once as the upload reads it, every chunk file measured, and the
/// report is the one of an upload whose every chunk was taken. A `result` gets the collection,
/// the version written into, the report's path and counters and the retry list, as far as the
/// run got.
/// Everything is printed on the console of `run`.
base::Error ExecuteGenericUpload(const UploadArgs& args, const KavroApiClient& apiClient,
                                 const InputProcessor& inputProcessor, const base::RunContext& run,
                                 RunResult* result = nullptr);

/// The outcome of an upload command: success, or "ERROR:" and, on the next line after one
/// blank, the error's text on standard output (a log line when the error aborts), status 1.
base::Outcome UploadOutcome(const base::Error& err);

}  // namespace kavro::common
