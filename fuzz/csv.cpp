// libFuzzer target for the CSV reader: no input may crash it, every record it accepts has the
// first record's field count, and what the writer makes of the records reads back the same.
#include "base/csv.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool dropBom = size > 0 && (data[0] & 1) != 0;
  Records records;
  kavro::base::Error err = readAll(text, dropBom, records);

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
