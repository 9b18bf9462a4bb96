#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kavro::base {
/// A workbook opened for streaming: sheets in workbook order, rows in sheet order.
class XlsxReader {
 public:
  /// Opens the workbook; on failure `out` stays empty and the error says why.
  static Error Open(const std::string& path, std::unique_ptr<XlsxReader>& out);
  ~XlsxReader();
  size_t SheetCount() const;
  /// Calls `onRow` for every row of sheet `index` in order, with the formatted text of each
  /// cell in column order (gaps before the last cell filled with empty texts). `onRow`
  /// returning false stops the walk early (no error).
  Error ForEachRow(size_t index, const std::function<bool(const std::vector<std::string>&)>& onRow);
  /// The number of cells in all rows of all sheets, without formatting them.
  Error CountCells(std::uint64_t& count);
};
}
