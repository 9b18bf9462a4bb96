#include "common/input/row_source.hpp"

#include <utility>

#include "base/csv.hpp"

namespace kavro::common {
namespace {

// Tells the sink before a read that would wait, and how many bytes each read brought.
class WatchedBytes : public base::ByteSource {
 public:
  WatchedBytes(base::ByteSource& inner, RowSink& sink) : inner_(inner), sink_(sink) {}
  base::Error Read(char* buffer, size_t size, size_t& got) override {
    if (inner_.WouldWait() && !sink_.BeforeWait()) stopped_ = true;
    base::Error err = inner_.Read(buffer, size, got);
    if (got > 0) sink_.Advance(got);
    return err;
  }
  bool stopped() const { return stopped_; }

 private:
  base::ByteSource& inner_;
  RowSink& sink_;
  bool stopped_ = false;
};

class TextSource : public RowSource {
 public:
  TextSource(std::unique_ptr<base::ByteSource> bytes, std::uint64_t totalBytes)
      : bytes_(std::move(bytes)), totalBytes_(totalBytes) {}

  base::ProgressBar::Unit Unit() const override { return base::ProgressBar::Unit::kBytes; }
  std::uint64_t Total() const override { return totalBytes_; }

  base::Error ForEachRow(RowSink& sink) override {
    WatchedBytes watched(*bytes_, sink);
    // Spreadsheet programs start every "CSV UTF-8" export with a byte-order mark; kept, it
    // would glue itself to the first column name.
    base::CsvReader reader(watched, /*dropBom=*/true);
    std::vector<std::string_view> fields;
    base::Error err;
    while (reader.Read(fields, err)) {
      if (watched.stopped() || !sink.Row(fields)) return {};
    }
    if (err) return base::Error::Abort(err.text());
    return {};
  }

 private:
  std::unique_ptr<base::ByteSource> bytes_;
  std::uint64_t totalBytes_;
};

class WorkbookSource : public RowSource {
 public:
  WorkbookSource(std::unique_ptr<base::XlsxReader> book, std::uint64_t totalRows)
      : book_(std::move(book)), totalRows_(totalRows) {}

  base::ProgressBar::Unit Unit() const override { return base::ProgressBar::Unit::kRows; }
  std::uint64_t Total() const override { return totalRows_; }

  base::Error ForEachRow(RowSink& sink) override {
    bool stopped = false;
    std::vector<std::string_view> fields;
    auto onRow = [&](const std::vector<std::string>& row) {
      // Every row counts, the header and the refused ones too, so a bar ends full.
      sink.Advance(1);
      fields.assign(row.begin(), row.end());
      stopped = !sink.Row(fields);
      return !stopped;
    };
    for (size_t sheet = 0; sheet < book_->SheetCount() && !stopped; ++sheet) {
      if (base::Error err = book_->ForEachRow(sheet, onRow)) return err;
    }
    return {};
  }

 private:
  std::unique_ptr<base::XlsxReader> book_;
  std::uint64_t totalRows_;
};

}  // namespace

std::unique_ptr<RowSource> TextRows(std::unique_ptr<base::ByteSource> bytes,
                                    std::uint64_t totalBytes) {
  return std::make_unique<TextSource>(std::move(bytes), totalBytes);
}

std::unique_ptr<RowSource> WorkbookRows(std::unique_ptr<base::XlsxReader> book,
                                        std::uint64_t totalRows) {
  return std::make_unique<WorkbookSource>(std::move(book), totalRows);
}

}  // namespace kavro::common
