#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"
#include "common/input/chunk.hpp"

// The chunk files of an upload: the comma-separated text the service takes, written or only
// measured.
namespace kavro::common {

/// The largest chunk file the service takes, in bytes (exactly this size is accepted).
inline constexpr std::int64_t kMaxChunkFileBytes = 1'048'576;

/// Writes `taxIds` as a new temporary comma-separated file "file_upload..." (0600, in the
/// directory `tempDir`): the header "key" and the first item's column names in byte order, then
/// one record per item with its key and its value of each header column (empty when it has
/// none), every record ended by a line feed, fields quoted by the chunk-file rules. The file is
/// closed on return and owned by `file`, which removes it (also when the process ends on a signal);
/// it is kept after a failure so the caller decides. A file above kMaxChunkFileBytes gives "Can't
/// process a chunk of size N bytes (path: P)\n".
base::Error PrepareFile(std::string_view tempDir, const Chunk& taxIds, base::TempFile& file);

/// Measures the chunk file PrepareFile would write for `taxIds`, the `number`th chunk of the
/// input, without writing it: one above kMaxChunkFileBytes gives "Can't process a chunk of
/// size N bytes (chunk K, first key "X")\n".
base::Error CheckChunkFile(const Chunk& taxIds, std::uint64_t number);

}  // namespace kavro::common
