// libFuzzer target for the CSV reader: no input may crash it, every record it accepts has the
// first record's field count, what the writer makes of the records reads back the same, and
// with small reads into a small buffer it gives the same records and error text as the plain
// memchr reader it replaced (fuzz/csv_reference.hpp).
#include "base/csv.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "csv_reference.hpp"

namespace {

using Records = std::vector<std::vector<std::string>>;

kavro::base::Error readAll(std::string_view text, bool dropBom, Records& records) {
  kavro::base::StringSource source(text);
  kavro::base::CsvReader reader(source, dropBom);
  std::vector<std::string_view> fields;
  kavro::base::Error err;
  while (reader.Read(fields, err)) {
    if (!records.empty() && fields.size() != records.front().size()) std::abort();
    records.emplace_back(fields.begin(), fields.end());
  }
  return err;
}

// Delivers at most `step` bytes per read.
class TrickleSource : public kavro::base::ByteSource {
 public:
  TrickleSource(std::string_view text, size_t step) : text_(text), step_(step) {}
  kavro::base::Error Read(char* buffer, size_t size, size_t& got) override {
    got = std::min({size, step_, text_.size()});
    std::copy_n(text_.data(), got, buffer);
    text_.remove_prefix(got);
    return {};
  }

 private:
  std::string_view text_;
  size_t step_;
};

template <typename Reader>
std::string readTrickled(std::string_view text, bool dropBom, size_t step, size_t buffer,
                         Records& records) {
  TrickleSource source(text, step);
  Reader reader(source, dropBom, buffer);
  std::vector<std::string_view> fields;
  kavro::base::Error err;
  while (reader.Read(fields, err)) records.emplace_back(fields.begin(), fields.end());
  return err.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool dropBom = size > 0 && (data[0] & 1) != 0;
  Records records;
  kavro::base::Error err = readAll(text, dropBom, records);

  // The first byte also picks the read size and the initial buffer (a multiple of 64 for the
  // fast reader; the reference takes it as it is).
  const size_t step = size > 0 ? 1 + (data[0] >> 1) % 8 * 9 : 1;
  const size_t buffer = size > 0 ? 64 * (1 + (data[0] >> 4) % 4) : 64;
  Records fast, slow;
  const std::string fastError =
      readTrickled<kavro::base::CsvReader>(text, dropBom, step, buffer, fast);
  const std::string slowError =
      readTrickled<kavro::fuzzing::ReferenceCsvReader>(text, dropBom, step, buffer, slow);
  if (fast != slow || fastError != slowError || fast != records || fastError != err.text()) {
    std::abort();
  }

  // Two texts do not survive the trip, in any CSV dialect with these rules: a record of one
  // empty field is written as an empty line, which readers skip, and a CR LF inside a field
  // reads back as LF.
  std::string written;
  for (const auto& record : records) {
    if (record.size() == 1 && record[0].empty()) return 0;
    for (const auto& field : record) {
      if (field.find("\r\n") != std::string::npos) return 0;
    }
    std::vector<std::string_view> fields(record.begin(), record.end());
    kavro::base::AppendCsvRecord(written, fields);
  }
  Records again;
  if (readAll(written, false, again) || again != records) std::abort();
  (void)err;
  return 0;
}
