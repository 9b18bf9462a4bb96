#include "base/xlsx.hpp"

// Placeholder until the workbook reader lands: every workbook is refused.
namespace kavro::base {

Error XlsxReader::Open(const std::string& path, std::unique_ptr<XlsxReader>& out) {
  out.reset();
  return Error::Msg("workbook reading is not available: " + path);
}

XlsxReader::~XlsxReader() = default;

size_t XlsxReader::SheetCount() const { return 0; }

Error XlsxReader::ForEachRow(size_t, const std::function<bool(const std::vector<std::string>&)>&) {
  return Error::Msg("workbook reading is not available");
}

Error XlsxReader::CountCells(std::uint64_t& count) {
  count = 0;
  return {};
}

}  // namespace kavro::base
