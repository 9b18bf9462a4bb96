#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/progress.hpp"
#include "base/xlsx/reader.hpp"

namespace kavro::common {

/// What a RowSource tells its reader while it reads.
class RowSink {
 public:
  /// One row's fields, valid until the call returns. False stops the reading.
  virtual bool Row(const std::vector<std::string_view>& fields) = 0;
  /// The source is about to wait for input that has not arrived yet (a pipe whose writer is
  /// slow). False stops the reading once the current row is complete.
  virtual bool BeforeWait() { return true; }
  /// `n` more of the source's progress units have been read.
  virtual void Advance(std::uint64_t n) { (void)n; }

 protected:
  ~RowSink() = default;
};

/// The rows of an opened input in input order: the records of a comma-separated text, or the
/// rows of a workbook's sheets one sheet after the other. One reading per source.
class RowSource {
 public:
  virtual ~RowSource() = default;

  /// How a progress bar counts this source, and its total (0 when unknown).
  virtual base::ProgressBar::Unit Unit() const = 0;
  virtual std::uint64_t Total() const = 0;

  /// Hands every row to `sink` until the rows end or the sink stops the reading. Returns the
  /// source's own error (not the sink's reasons to stop). A malformed text gives an error
  /// that aborts the run (Error::Abort), naming its line and column.
  virtual base::Error ForEachRow(RowSink& sink) = 0;
};

/// The records of a comma-separated text; a UTF-8 byte-order mark at its start is dropped.
/// Progress counts the bytes read, of `totalBytes`.
std::unique_ptr<RowSource> TextRows(std::unique_ptr<base::ByteSource> bytes,
                                    std::uint64_t totalBytes);

/// The rows of every sheet of `book`, as XlsxReader::ForEachRow gives them. Progress counts
/// rows, of `totalRows`.
std::unique_ptr<RowSource> WorkbookRows(std::unique_ptr<base::XlsxReader> book,
                                        std::uint64_t totalRows);

/// Rows kept in a temporary file (in the run's temporary directory, removed with the object or
/// when the process ends) by one reading for the next one: the rows of a workbook, whose XML is
/// then parsed once. The rows come back exactly as they went in, cell texts and cell counts
/// alike.
class RowSpool {
 public:
  /// A new spool, its file in the directory `tempDir`.
  static base::Error Create(std::string_view tempDir, std::shared_ptr<RowSpool>& out);

  /// Every row `source` hands out also goes to the spool, in order, before the sink sees it.
  /// The reading stops with the spool's error when the file cannot take a row (a full disk).
  static std::unique_ptr<RowSource> Recording(std::shared_ptr<RowSpool> spool,
                                              std::unique_ptr<RowSource> source);
  /// Writes what is still buffered and closes the file, once the recording reading has ended.
  base::Error Finish();

  /// A new reading of the rows kept; progress counts rows, of rows().
  base::Error Open(std::unique_ptr<RowSource>& out) const;
  std::uint64_t rows() const { return rows_; }

  /// Appends one row (used by the recording reading).
  base::Error Add(const std::vector<std::string_view>& fields);

 private:
  base::TempFile file_;
  std::string buffer_;
  std::uint64_t rows_ = 0;
};

}  // namespace kavro::common
