/*
 * Row sources read rows from CSV text, from every sheet of a workbook, or back from a temporary
 * spool file, and hand each row to a RowSink as string views that stay valid only for that call.
 * The sink steers the reading: Row returning false stops it without an error, BeforeWait may
 * refuse a read that would block, and Advance moves progress, counted in bytes per read for text
 * and one per row for workbooks and spools. RecordingSource wraps another source and appends each
 * row to a RowSpool before passing it on. Once the spool is finished, RowSpool::Open replays the
 * same rows through SpoolSource.
 */
#include "common/input/row_source.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/csv.hpp"

namespace kavro::common {
namespace {

// Tells the sink before a read that would wait, and how many bytes each read brought.
class WatchedBytes : public base::ByteSource {
 public:
  WatchedBytes(base::ByteSource& inner, RowSink& sink) : inner_(inner), sink_(sink) {}
  base::Error Read(char* buffer, size_t size, size_t& got) override {
    // A refused wait does not skip the read: the read still happens, and the flag only makes
    // TextSource stop at the next row the reader returns.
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
      // Either stop ends the reading with no error, so the caller cannot tell a stop from the end
      // of the input.
      if (watched.stopped() || !sink.Row(fields)) return {};
    }
    // A parse error of the CSV reader becomes an aborting error carrying the reader's text.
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
      // The views point into `row`, which is valid only during this callback, so the sink must
      // copy what it keeps.
      fields.assign(row.begin(), row.end());
      stopped = !sink.Row(fields);
      return !stopped;
    };
    // Sheets are read in order, and a stop inside one sheet keeps the later sheets unread.
    for (size_t sheet = 0; sheet < book_->SheetCount() && !stopped; ++sheet) {
      if (base::Error err = book_->ForEachRow(sheet, onRow)) return err;
    }
    return {};
  }

 private:
  std::unique_ptr<base::XlsxReader> book_;
  std::uint64_t totalRows_;
};

// A row in the spool: its field count, each field's length (4 bytes each, in the machine's
// order: the file never leaves the process), then the fields' bytes one after the other.
constexpr size_t kSpoolWord = sizeof(std::uint32_t);
constexpr size_t kSpoolFlushBytes = 64 * 1024;

// memcpy reads the word from any byte offset, since a length word inside the buffer need not be
// aligned.
std::uint32_t spoolWord(const char* p) {
  std::uint32_t word = 0;
  std::memcpy(&word, p, kSpoolWord);
  return word;
}

void putSpoolWord(std::string& out, std::uint64_t word) {
  // Lengths reaching this point were checked against UINT32_MAX in Add.
  const auto narrow = static_cast<std::uint32_t>(word);
  out.append(reinterpret_cast<const char*>(&narrow), kSpoolWord);
}

class RecordingSource : public RowSource {
 public:
  RecordingSource(std::shared_ptr<RowSpool> spool, std::unique_ptr<RowSource> inner)
      : spool_(std::move(spool)), inner_(std::move(inner)) {}

  base::ProgressBar::Unit Unit() const override { return inner_->Unit(); }
  std::uint64_t Total() const override { return inner_->Total(); }

  base::Error ForEachRow(RowSink& sink) override {
    Tee tee(*spool_, sink);
    base::Error err = inner_->ForEachRow(tee);
    // The spool's failure stopped the reading: it is the reason, whatever followed.
    if (tee.error) return std::move(tee.error);
    return err;
  }

 private:
  struct Tee : RowSink {
    Tee(RowSpool& spool, RowSink& next) : spool(spool), next(next) {}
    bool Row(const std::vector<std::string_view>& fields) override {
      // A spool failure is kept for ForEachRow to return and stops the reading; that row is not
      // passed to the next sink.
      if ((error = spool.Add(fields))) return false;
      return next.Row(fields);
    }
    // Waits and progress pass straight through, so the recording adds no notices or counts of its
    // own.
    bool BeforeWait() override { return next.BeforeWait(); }
    void Advance(std::uint64_t n) override { next.Advance(n); }
    RowSpool& spool;
    RowSink& next;
    base::Error error;
  };

  std::shared_ptr<RowSpool> spool_;
  std::unique_ptr<RowSource> inner_;
};

class SpoolSource : public RowSource {
 public:
  SpoolSource(std::unique_ptr<base::FileSource> file, std::uint64_t rows)
      : file_(std::move(file)), rows_(rows) {}

  base::ProgressBar::Unit Unit() const override { return base::ProgressBar::Unit::kRows; }
  std::uint64_t Total() const override { return rows_; }

  // Reads exactly rows_ rows in three fills: the count word, then the length table, then the table
  // plus the field bytes. For example, fields "ab" and "c" give count 2, a 12-byte table and 3
  // text bytes, so the row takes 15 bytes.
  base::Error ForEachRow(RowSink& sink) override {
    std::vector<std::string_view> fields;
    for (std::uint64_t row = 0; row < rows_; ++row) {
      if (base::Error err = fill(kSpoolWord)) return err;
      const size_t count = spoolWord(buffer_.data() + begin_);
      const size_t table = kSpoolWord * (1 + count);
      if (base::Error err = fill(table)) return err;
      size_t bytes = 0;
      for (size_t i = 0; i < count; ++i) {
        bytes += spoolWord(buffer_.data() + begin_ + kSpoolWord * (1 + i));
      }
      if (base::Error err = fill(table + bytes)) return err;
      // The row is whole in the buffer now; nothing moves it until the next row.
      const char* lengths = buffer_.data() + begin_ + kSpoolWord;
      const char* text = buffer_.data() + begin_ + table;
      fields.clear();
      for (size_t i = 0; i < count; ++i) {
        const size_t length = spoolWord(lengths + kSpoolWord * i);
        fields.emplace_back(text, length);
        text += length;
      }
      // The views built above stay valid because only a later fill may move or resize the buffer.
      begin_ += table + bytes;
      sink.Advance(1);
      if (!sink.Row(fields)) return {};
    }
    return {};
  }

 private:
  // Makes the buffer hold at least `need` unread bytes from `begin_` on.
  base::Error fill(size_t need) {
    // The loop compacts unread bytes to the front, grows the buffer to at least `need` and 64 KiB,
    // doubling it where that is larger, then reads. For example, need 70000 with a 65536-byte
    // buffer resizes it to 131072.
    while (end_ - begin_ < need) {
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (buffer_.size() < std::max(need, kSpoolFlushBytes)) {
        buffer_.resize(std::max(need, std::max(kSpoolFlushBytes, 2 * buffer_.size())));
      }
      size_t got = 0;
      if (base::Error err = file_->Read(buffer_.data() + end_, buffer_.size() - end_, got)) {
        return err;
      }
      // A file ending before rows_ rows are whole is an error, never a short read.
      if (got == 0) return base::Error::Msg("the rows kept in a temporary file end early");
      end_ += got;
    }
    return {};
  }

  std::unique_ptr<base::FileSource> file_;
  std::uint64_t rows_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

// `out` is set only when the temporary file was created.
base::Error RowSpool::Create(std::string_view tempDir, std::shared_ptr<RowSpool>& out) {
  auto spool = std::make_shared<RowSpool>();
  if (base::Error err = base::TempFile::Create(tempDir, "kavro_rows", spool->file_)) return err;
  out = std::move(spool);
  return {};
}

std::unique_ptr<RowSource> RowSpool::Recording(std::shared_ptr<RowSpool> spool,
                                               std::unique_ptr<RowSource> source) {
  return std::make_unique<RecordingSource>(std::move(spool), std::move(source));
}

// Rows collect in buffer_ and go to the file once 64 KiB is reached. rows_ counts every row added
// and later tells SpoolSource exactly how many rows to read back.
base::Error RowSpool::Add(const std::vector<std::string_view>& fields) {
  putSpoolWord(buffer_, fields.size());
  for (std::string_view field : fields) {
    // A cell's text comes from a workbook part far below this size.
    if (field.size() > UINT32_MAX) return base::Error::Msg("a cell of more than 4 GB");
    putSpoolWord(buffer_, field.size());
  }
  for (std::string_view field : fields) buffer_.append(field);
  ++rows_;
  if (buffer_.size() < kSpoolFlushBytes) return {};
  // buffer_ is cleared even when the write fails, and the write error is returned.
  base::Error err = file_.Write(buffer_);
  buffer_.clear();
  return err;
}

// Writes the rows still buffered and closes the file. Open before this would read a file missing
// those rows and fail with "end early". The write error takes precedence over the close error.
base::Error RowSpool::Finish() {
  base::Error err = file_.Write(buffer_);
  buffer_.clear();
  base::Error closeErr = file_.Close();
  return err ? err : closeErr;
}

// Each call opens its own FileSource over the same path, so the rows can be read back more than
// once.
base::Error RowSpool::Open(std::unique_ptr<RowSource>& out) const {
  std::unique_ptr<base::FileSource> file;
  if (base::Error err = base::FileSource::Open(file_.path(), file)) return err;
  out = std::make_unique<SpoolSource>(std::move(file), rows_);
  return {};
}

std::unique_ptr<RowSource> TextRows(std::unique_ptr<base::ByteSource> bytes,
                                    std::uint64_t totalBytes) {
  return std::make_unique<TextSource>(std::move(bytes), totalBytes);
}

std::unique_ptr<RowSource> WorkbookRows(std::unique_ptr<base::XlsxReader> book,
                                        std::uint64_t totalRows) {
  return std::make_unique<WorkbookSource>(std::move(book), totalRows);
}

}  // namespace kavro::common
