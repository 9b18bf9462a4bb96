#pragma once

#include <cstdint>
#include <iosfwd>
#include <stop_token>
#include <string>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/outcome.hpp"
#include "common/args/args.hpp"
#include "common/input/chunk.hpp"
#include "common/input/processor.hpp"
#include "common/output/run_result.hpp"
#include "common/request/client.hpp"

namespace kavro::common {

/// The largest chunk file the service takes, in bytes (exactly this size is accepted).
inline constexpr std::int64_t kMaxChunkFileBytes = 1'048'576;

/// Checks, before anything changes on the service, what an upload can know to fail without
/// sending anything: `--upload-max-bytes` within kMaxChunkFileBytes, the input by CheckInput
/// (up to `records` records), the report path writable, and a chunk file creatable in the
/// temporary directory. Returns the error the upload would otherwise end with.
base::Error CheckUploadInput(const UploadArgs& args, const InputProcessor& inputProcessor,
                             std::uint64_t records, InputCheck& out);

/// Writes `taxIds` as a new temporary comma-separated file "file_upload..." (0600, in $TMPDIR
/// or /tmp): the header "key" and the first item's column names in byte order, then one record
/// per item with its key and its value of each header column (empty when it has none), every
/// record ended by a line feed, fields quoted by the chunk-file rules. The file is closed on
/// return and owned by `file`, which removes it (also when the process ends on a
/// signal); it is kept after a failure so the caller decides. A file above kMaxChunkFileBytes
/// gives "Can't process a chunk of size N bytes (path: P)\n".
base::Error PrepareFile(const Chunk& taxIds, base::TempFile& file);

/// Writes the chunk file of `taxIds`, uploads it with UploadRequest and removes it, whatever
/// happened. `out` is the service's answer (empty when the file could not be written). A retry
/// wait ends with Cancelled() as soon as `stop` is requested.
base::Error ProcessChunk(const Chunk& taxIds, const KavroApiClient& apiClient,
                         const UploadArgs& args, KAResponse& out, std::stop_token stop = {});

/// The upload workflow shared by both collection types: the header (unless silent), the
/// collection check, the version choice (a given enabled version, the newest one in append
/// mode, or a new version through EnableLatestVersion, whose questions are read from
/// `answers`), then the pipeline: input processing, the report task and the byte-bounded
/// chunker in one task group, and the chunk uploads one at a time on this thread. Keys the
/// service rejects are reported "invalid". Returns the first error; none on success and none
/// when version retention stopped the upload. CheckUploadInput runs before the first call that
/// changes the collection (a new version, or the first chunk), so a bad input changes nothing.
/// A failed run writes no report. After a failed chunk nothing more is sent; its keys and those
/// of every later chunk go to the RetryList of the report. With DryRun only the collection
/// check runs on the service: the input is checked and read whole, and the report is the one
/// of an upload whose every chunk was taken. A `result` gets the collection, the version
/// written into, the report's path and counters and the retry list, as far as the run got.
base::Error ExecuteGenericUpload(const UploadArgs& args, const KavroApiClient& apiClient,
                                 const InputProcessor& inputProcessor, base::Console& console,
                                 std::istream& answers, RunResult* result = nullptr);

/// The same, asking on standard input.
base::Error ExecuteGenericUpload(const UploadArgs& args, const KavroApiClient& apiClient,
                                 const InputProcessor& inputProcessor, base::Console& console,
                                 RunResult* result = nullptr);

/// The outcome of an upload command: success, or "ERROR:" and, on the next line after one
/// blank, the error's text on standard output (a log line when the error aborts), status 1.
base::Outcome UploadOutcome(const base::Error& err);

}  // namespace kavro::common
