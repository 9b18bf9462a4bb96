// Feeds each input to the workbook reader as a file: open, count the cells, read every row.
// With KAVRO_FUZZ the library is instrumented too, so the fuzzer sees coverage inside the reader:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKAVRO_FUZZ=ON -DKAVRO_TESTS=OFF
//   cmake --build build-fuzz --target fuzz_xlsx && fuzz/xlsx_seeds.sh fuzz/corpus-xlsx
//   build-fuzz/fuzz_xlsx -dict=fuzz/xlsx.dict -max_len=16384 fuzz/corpus-xlsx
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/xlsx/reader.hpp"

namespace {

// One scratch file for the whole run, removed when the fuzzer exits.
class ScratchFile {
 public:
  ScratchFile() {
    char pattern[] = "/tmp/kavro-fuzz-xlsx-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) {
      close(fd);
      path_ = pattern;
    }
  }
  ~ScratchFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  bool Write(const uint8_t* data, size_t size) const {
    FILE* file = std::fopen(path_.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile scratch;
  if (scratch.path().empty() || !scratch.Write(data, size)) return 0;
  std::unique_ptr<kavro::base::XlsxReader> reader;
  if (kavro::base::XlsxReader::Open(scratch.path(), reader)) return 0;
  std::uint64_t cells = 0;
  static_cast<void>(reader->CountCells(cells));
  for (size_t i = 0; i < reader->SheetCount(); ++i) {
    size_t seen = 0;
    static_cast<void>(reader->ForEachRow(i, [&seen](const std::vector<std::string>& row) {
      for (const std::string& cell : row) seen += cell.size();
      return true;
    }));
  }
  return 0;
}
