#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.hpp"
#include "base/error.hpp"

namespace kavro::base {

/// A streaming reader of comma-separated records. Fields may be enclosed in double quotes, a
/// doubled quote inside standing for one; quoted fields may hold commas and line breaks. A quote
/// inside an unquoted field is an error; blanks around a field's text belong to the field;
/// empty lines are skipped; a carriage return before a line feed is dropped (also inside
/// quoted fields), and so is one at the very end of the input. Every record must have as many
/// fields as the first one.
///
/// Error texts name the place: "parse error on line L, column C: ...", "record on line S; parse
/// error on line L, column C: ..." for a quoted field that began on an earlier line, and
/// "record on line L: wrong number of fields". Columns are 1-based byte positions.
///
/// Scanning classifies the bytes in 64-byte blocks with vector compares, once per byte read.
class CsvReader {
 public:
  /// `dropBom`: skip a UTF-8 byte-order mark at the very start of the input. `bufferBytes`:
  /// the initial buffer (rounded up to a multiple of 64); tests make it small to put records
  /// across refills and growth.
  explicit CsvReader(ByteSource& source, bool dropBom = false, size_t bufferBytes = 64 * 1024);

  /// Reads the next record into `fields`, whose views stay valid until the next call.
  /// Returns false at the end of the input (`err` empty) or on an error (`err` set); after an
  /// error the reader stays at that error.
  bool Read(std::vector<std::string_view>& fields, Error& err);

  /// The physical line the reader has reached.
  size_t Line() const { return line_; }

 private:
  struct LineRef {
    size_t begin;
    size_t end;  // content end: the line feed and a carriage return before it excluded
    bool hasBreak;
  };
  struct Span {
    size_t offset;  // from recordStart_ in the buffer, or from 0 in scratch_
    size_t length;
    bool inScratch;
  };

  bool readLine(LineRef& line, Error& err);
  bool splitPlainLine(const LineRef& line, std::vector<std::string_view>& fields, Error& err);
  bool fill(Error& err);
  void classify(size_t from);
  size_t find(const std::vector<std::uint64_t>& bits, size_t from, size_t to) const;
  bool fail(size_t startLine, size_t line, size_t column, const char* what, Error& err);

  ByteSource& source_;
  bool dropBom_;
  bool started_ = false;
  bool eof_ = false;
  bool failed_ = false;
  Error error_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  size_t pos_ = 0;          // start of the unread bytes
  size_t end_ = 0;          // end of the bytes read so far
  size_t recordStart_ = 0;  // bytes before this may be dropped when the buffer is refilled
  size_t line_ = 0;
  size_t expectedFields_ = 0;
  std::string scratch_;
  std::vector<Span> spans_;
  // One bit per buffered byte: where the line feeds, double quotes and commas are, up to end_.
  // Built 64 bytes at a time right after each read, so finding the next one is a bit scan
  // rather than a library call per field.
  std::vector<std::uint64_t> feeds_;
  std::vector<std::uint64_t> quotes_;
  std::vector<std::uint64_t> commas_;
};

/// Appends one field to a comma-separated line, in double quotes (inner quotes doubled) when
/// it holds a comma, a double quote, a carriage return or a line feed, begins with white space,
/// or is exactly `\.`; otherwise unchanged. An empty field adds nothing.
void AppendCsvField(std::string& line, std::string_view field);

/// Appends the fields separated by commas and a line feed.
void AppendCsvRecord(std::string& out, const std::vector<std::string_view>& fields);

}  // namespace kavro::base
