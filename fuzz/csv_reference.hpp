// The CSV reader as it was before its scanner classified 64-byte blocks: a memchr per line,
// per field and per quote. The fuzz target checks the fast reader against it, records and error
// texts alike.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv.hpp"

namespace kavro::fuzzing {

using base::ByteSource;
using base::Error;

namespace reference {
constexpr size_t kInitialBuffer = 64 * 1024;
const char* const kBareQuote = "bare \" in non-quoted-field";
const char* const kQuote = "extraneous or missing \" in quoted-field";
}  // namespace reference
using namespace reference;

class ReferenceCsvReader {
 public:
  /// `dropBom`: skip a UTF-8 byte-order mark at the very start of the input.
  explicit ReferenceCsvReader(ByteSource& source, bool dropBom = false,
                              size_t bufferBytes = kInitialBuffer);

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
  bool fill(Error& err);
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
};

inline ReferenceCsvReader::ReferenceCsvReader(ByteSource& source, bool dropBom, size_t bufferBytes)
    : source_(source),
      dropBom_(dropBom),
      buffer_(std::make_unique<char[]>(std::max<size_t>(bufferBytes, 1))),
      capacity_(std::max<size_t>(bufferBytes, 1)) {}

inline bool ReferenceCsvReader::fill(Error& err) {
  if (eof_) return false;
  // Only the current record must stay; what lies before it has been handed out already.
  if (recordStart_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + recordStart_, end_ - recordStart_);
    end_ -= recordStart_;
    pos_ -= recordStart_;
    recordStart_ = 0;
  }
  if (end_ == capacity_) {
    // A record longer than the buffer: grow to hold it, as it must be handed out whole.
    auto bigger = std::make_unique<char[]>(capacity_ * 2);
    std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ *= 2;
  }
  size_t got = 0;
  err = source_.Read(buffer_.get() + end_, capacity_ - end_, got);
  if (err) return false;
  if (got == 0) {
    eof_ = true;
    return false;
  }
  end_ += got;
  return true;
}

inline bool ReferenceCsvReader::readLine(LineRef& line, Error& err) {
  size_t searched = 0;  // bytes after pos_ known to hold no line feed
  for (;;) {
    const char* base = buffer_.get();
    const void* feed = std::memchr(base + pos_ + searched, '\n', end_ - pos_ - searched);
    if (feed != nullptr) {
      line.begin = pos_;
      line.end = static_cast<const char*>(feed) - base;
      line.hasBreak = true;
      pos_ = line.end + 1;
      if (line.end > line.begin && base[line.end - 1] == '\r') --line.end;
      ++line_;
      return true;
    }
    searched = end_ - pos_;
    if (!fill(err)) {
      if (err || pos_ == end_) return false;
      line.begin = pos_;
      line.end = end_;
      line.hasBreak = false;
      pos_ = end_;
      if (buffer_.get()[line.end - 1] == '\r') --line.end;
      ++line_;
      return true;
    }
  }
}

inline bool ReferenceCsvReader::fail(size_t startLine, size_t line, size_t column, const char* what,
                                     Error& err) {
  std::string text;
  if (startLine != line) text = "record on line " + std::to_string(startLine) + "; ";
  text += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
          ": " + what;
  failed_ = true;
  error_ = Error::Msg(std::move(text));
  err = error_;
  return false;
}

inline bool ReferenceCsvReader::Read(std::vector<std::string_view>& fields, Error& err) {
  fields.clear();
  err = {};
  if (failed_) {
    err = error_;
    return false;
  }
  recordStart_ = pos_;
  if (!started_) {
    started_ = true;
    if (dropBom_) {
      while (end_ - pos_ < 3 && fill(err)) {
      }
      if (err) {
        failed_ = true;
        error_ = err;
        return false;
      }
      if (end_ - pos_ >= 3 && std::memcmp(buffer_.get() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
    }
  }

  LineRef line{};
  do {
    recordStart_ = pos_;
    if (!readLine(line, err)) {
      if (err) {
        failed_ = true;
        error_ = err;
      }
      return false;
    }
  } while (line.begin == line.end);  // empty line

  scratch_.clear();
  spans_.clear();
  const size_t recordLine = line_;
  size_t p = line.begin;
  size_t column = 1;
  // The next double quote at or after p on this line (line.end when none), found once per line
  // instead of once per field.
  size_t nextQuote = p;
  auto findQuote = [&](size_t from) {
    const char* base = buffer_.get();
    const void* q = std::memchr(base + from, '"', line.end - from);
    return q ? static_cast<size_t>(static_cast<const char*>(q) - base) : line.end;
  };
  nextQuote = findQuote(p);

  for (;;) {
    const char* base = buffer_.get();
    if (p == line.end || base[p] != '"') {
      const void* comma = std::memchr(base + p, ',', line.end - p);
      const size_t fieldEnd = comma ? static_cast<const char*>(comma) - base : line.end;
      if (nextQuote < fieldEnd) {
        return fail(recordLine, line_, column + (nextQuote - p), kBareQuote, err);
      }
      spans_.push_back({p - recordStart_, fieldEnd - p, false});
      if (comma == nullptr) break;
      column += fieldEnd - p + 1;
      p = fieldEnd + 1;
      continue;
    }

    // A quoted field. It stays a view into the buffer unless it holds a doubled quote or spans
    // lines; then its text is gathered in scratch_.
    ++p;
    ++column;
    size_t contentStart = p;
    bool gathered = false;
    size_t scratchStart = 0;
    auto gather = [&](size_t from, size_t to) {
      if (!gathered) {
        gathered = true;
        scratchStart = scratch_.size();
        from = contentStart;
      }
      scratch_.append(buffer_.get() + from, to - from);
    };
    bool recordEnds = false;
    for (;;) {
      nextQuote = findQuote(p);
      if (nextQuote < line.end) {
        const size_t q = nextQuote;
        if (gathered) gather(p, q);
        column += q - p + 1;
        p = q + 1;
        const char* b = buffer_.get();
        if (p < line.end && b[p] == '"') {  // a doubled quote stands for one
          gather(q, q);
          scratch_.push_back('"');
          ++p;
          ++column;
          continue;
        }
        if (gathered) {
          spans_.push_back({scratchStart, scratch_.size() - scratchStart, true});
        } else {
          spans_.push_back({contentStart - recordStart_, q - contentStart, false});
        }
        if (p < line.end && b[p] == ',') {
          ++p;
          ++column;
          nextQuote = findQuote(p);
          break;
        }
        if (p == line.end) {
          recordEnds = true;
          break;
        }
        return fail(recordLine, line_, column - 1, kQuote, err);
      }
      // The field goes on past this line: keep the text and the line break, read on.
      if (p == line.end && !line.hasBreak) {
        return fail(recordLine, line_, column, kQuote, err);
      }
      gather(p, line.end);
      if (line.hasBreak) scratch_.push_back('\n');
      column += line.end - p + (line.hasBreak ? 1 : 0);
      if (!readLine(line, err)) {
        if (err) {
          failed_ = true;
          error_ = err;
          return false;
        }
        return fail(recordLine, line_, column, kQuote, err);
      }
      p = line.begin;
      column = 1;
    }
    if (recordEnds) break;
  }

  if (expectedFields_ == 0) {
    expectedFields_ = spans_.size();
  } else if (spans_.size() != expectedFields_) {
    failed_ = true;
    error_ =
        Error::Msg("record on line " + std::to_string(recordLine) + ": wrong number of fields");
    err = error_;
    return false;
  }
  const char* record = buffer_.get() + recordStart_;
  fields.reserve(spans_.size());
  for (const Span& s : spans_) {
    fields.emplace_back((s.inScratch ? scratch_.data() : record) + s.offset, s.length);
  }
  return true;
}

}  // namespace kavro::fuzzing
