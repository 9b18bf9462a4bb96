#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kavro::base {

/// Bounds that keep a hostile workbook from taking unbounded memory or time. The defaults fit
/// any workbook a spreadsheet program writes; tests lower them.
struct XlsxLimits {
  /// Largest decompressed size of the package, workbook, relationship and styles parts.
  std::uint64_t metaPartBytes = 64ull << 20;
  /// Largest decompressed size of the shared-string table, which is held in memory while the
  /// sheets stream: the larger of `sharedStringsFloorBytes` and `sharedStringsPerSheetByte`
  /// times the decompressed size of the sheets, and never more than `sharedStringsBytes`.
  std::uint64_t sharedStringsBytes = 1ull << 30;
  std::uint64_t sharedStringsFloorBytes = 64ull << 20;
  std::uint64_t sharedStringsPerSheetByte = 16;
  /// Largest decompressed size of one sheet, and of all sheets together.
  std::uint64_t sheetBytes = 2ull << 30;
  std::uint64_t allSheetsBytes = 4ull << 30;
  /// Largest total text of one row (shared strings repeated across a row count each time).
  std::uint64_t rowBytes = 64ull << 20;
};

/// A workbook opened for streaming: sheets in workbook order, rows in sheet order. Only the
/// shared-string table, the number formats and the current row are held in memory. Not safe for
/// concurrent use; open one reader per thread.
class XlsxReader {
 public:
  /// Opens the workbook; on failure `out` stays empty and the error says why.
  static Error Open(const std::string& path, std::unique_ptr<XlsxReader>& out,
                    const XlsxLimits& limits = {});
  ~XlsxReader();
  size_t SheetCount() const;
  /// Calls `onRow` for every row of sheet `index` in order, with the formatted text of each
  /// cell in column order (gaps before the last cell filled with empty texts). `onRow`
  /// returning false stops the walk early (no error). Rows absent from the sheet, and row
  /// elements without any cell (formatting only), are not reported.
  Error ForEachRow(size_t index, const std::function<bool(const std::vector<std::string>&)>& onRow);
  /// The number of cells in all rows of all sheets, without formatting them.
  Error CountCells(std::uint64_t& count);
  /// Reads every row of every sheet as ForEachRow does, handing none out, so a workbook that
  /// fails anywhere is known before its first row is used. Returns the first fault; `rows` is
  /// the number of rows ForEachRow reports, as CountRows gives it.
  Error Check(std::uint64_t& rows);
  /// The number of rows of all sheets that ForEachRow reports, without formatting them.
  Error CountRows(std::uint64_t& count);

  struct Workbook;
  /// Used by Open; a Workbook cannot be made anywhere else.
  explicit XlsxReader(std::unique_ptr<Workbook> workbook);

 private:
  Error countTags(std::uint64_t& cells, std::uint64_t& rows);

  std::unique_ptr<Workbook> workbook_;
};

}  // namespace kavro::base
