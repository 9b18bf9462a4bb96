#include "common/upload/chunk_file.hpp"

#include <emmintrin.h>
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv.hpp"
#include "base/text.hpp"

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

}  // namespace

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

}  // namespace kavro::common
