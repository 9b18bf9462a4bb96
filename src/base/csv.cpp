#include "base/csv.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/text.hpp"

namespace kavro::base {
namespace {

// Classifying reads whole 64-byte blocks, so the buffer's size is always a multiple of this.
constexpr size_t kBlock = 64;

// Bit i set where p[i] == c, for the 64 bytes at p.
inline std::uint64_t matches(const __m128i (&bytes)[4], char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const auto lane =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes[i], wanted)));
    bits |= std::uint64_t{lane} << (16 * i);
  }
  return bits;
}

const char* const kBareQuote = "bare \" in non-quoted-field";
const char* const kQuote = "extraneous or missing \" in quoted-field";

}  // namespace

// The default buffer is large enough that a refill is rare against the per-record work, and
// small enough to stay in L2.
CsvReader::CsvReader(ByteSource& source, bool dropBom, size_t bufferBytes)
    : source_(source),
      dropBom_(dropBom),
      capacity_(std::max(kBlock, (bufferBytes + kBlock - 1) / kBlock * kBlock)),
      feeds_(capacity_ / kBlock),
      quotes_(capacity_ / kBlock),
      commas_(capacity_ / kBlock) {
  buffer_ = std::make_unique<char[]>(capacity_);
}

void CsvReader::classify(size_t from) {
  // The buffer's bytes past end_ are initialised (zeroed or stale) and lie within capacity_,
  // so whole blocks can be loaded; the bits past end_ are cleared.
  for (size_t block = from / kBlock; block * kBlock < end_; ++block) {
    const char* p = buffer_.get() + block * kBlock;
    __m128i bytes[4];
    for (int i = 0; i < 4; ++i) {
      bytes[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    }
    std::uint64_t valid = ~std::uint64_t{0};
    if (end_ - block * kBlock < kBlock) valid = (std::uint64_t{1} << (end_ - block * kBlock)) - 1;
    feeds_[block] = matches(bytes, '\n') & valid;
    quotes_[block] = matches(bytes, '"') & valid;
    commas_[block] = matches(bytes, ',') & valid;
  }
}

size_t CsvReader::find(const std::vector<std::uint64_t>& bits, size_t from, size_t to) const {
  if (from >= to) return to;
  size_t block = from / kBlock;
  std::uint64_t word = bits[block] & (~std::uint64_t{0} << (from % kBlock));
  for (;;) {
    if (word != 0) {
      const size_t at = block * kBlock + static_cast<size_t>(std::countr_zero(word));
      return at < to ? at : to;
    }
    if (++block * kBlock >= to) return to;
    word = bits[block];
  }
}

bool CsvReader::fill(Error& err) {
  if (eof_) return false;
  size_t classified = end_;  // bytes whose bits stay valid
  // Only the current record must stay; what lies before it has been handed out already.
  if (recordStart_ > 0) {
    classified = 0;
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
    feeds_.resize(capacity_ / kBlock);
    quotes_.resize(capacity_ / kBlock);
    commas_.resize(capacity_ / kBlock);
  }
  size_t got = 0;
  err = source_.Read(buffer_.get() + end_, capacity_ - end_, got);
  end_ += err ? 0 : got;
  // Also when nothing came: the record may have moved, and its last line is still to be read.
  classify(classified);
  if (err) return false;
  if (got == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

bool CsvReader::readLine(LineRef& line, Error& err) {
  size_t searched = 0;  // bytes after pos_ known to hold no line feed
  for (;;) {
    const char* base = buffer_.get();
    const size_t feed = find(feeds_, pos_ + searched, end_);
    if (feed < end_) {
      line.begin = pos_;
      line.end = feed;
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

bool CsvReader::splitPlainLine(const LineRef& line, std::vector<std::string_view>& fields,
                               Error& err) {
  const char* base = buffer_.get();
  size_t start = line.begin;
  size_t block = line.begin / kBlock;
  std::uint64_t bits = commas_[block] & (~std::uint64_t{0} << (line.begin % kBlock));
  for (;;) {
    while (bits != 0) {
      const size_t comma = block * kBlock + static_cast<size_t>(std::countr_zero(bits));
      if (comma >= line.end) break;
      fields.emplace_back(base + start, comma - start);
      start = comma + 1;
      bits &= bits - 1;
    }
    if (bits != 0 || ++block * kBlock >= line.end) break;
    bits = commas_[block];
  }
  fields.emplace_back(base + start, line.end - start);
  if (expectedFields_ == 0) {
    expectedFields_ = fields.size();
  } else if (fields.size() != expectedFields_) {
    fields.clear();
    failed_ = true;
    error_ = Error::Msg("record on line " + std::to_string(line_) + ": wrong number of fields");
    err = error_;
    return false;
  }
  return true;
}

bool CsvReader::fail(size_t startLine, size_t line, size_t column, const char* what, Error& err) {
  std::string text;
  if (startLine != line) text = "record on line " + std::to_string(startLine) + "; ";
  text += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
          ": " + what;
  failed_ = true;
  error_ = Error::Msg(std::move(text));
  err = error_;
  return false;
}

bool CsvReader::Read(std::vector<std::string_view>& fields, Error& err) {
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

  // Most lines hold no double quote: their fields are the stretches between the commas,
  // taken straight from the comma bits.
  if (find(quotes_, line.begin, line.end) == line.end) return splitPlainLine(line, fields, err);

  scratch_.clear();
  spans_.clear();
  const size_t recordLine = line_;
  size_t p = line.begin;
  size_t column = 1;
  // The next double quote at or after p on this line (line.end when none), found once per line
  // instead of once per field.
  size_t nextQuote = p;
  auto findQuote = [&](size_t from) { return find(quotes_, from, line.end); };
  nextQuote = findQuote(p);

  for (;;) {
    const char* base = buffer_.get();
    if (p == line.end || base[p] != '"') {
      const size_t fieldEnd = find(commas_, p, line.end);
      const bool comma = fieldEnd < line.end;
      if (nextQuote < fieldEnd) {
        return fail(recordLine, line_, column + (nextQuote - p), kBareQuote, err);
      }
      spans_.push_back({p - recordStart_, fieldEnd - p, false});
      if (!comma) break;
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

void AppendCsvField(std::string& line, std::string_view field) {
  if (field.empty()) return;
  bool quote = field == "\\." || field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    size_t length = 0;
    DecodeRune(field, length);
    quote = TrimSpace(field.substr(0, length)).empty();
  }
  if (!quote) {
    line.append(field);
    return;
  }
  line.push_back('"');
  for (char c : field) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

void AppendCsvRecord(std::string& out, const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendCsvField(out, fields[i]);
  }
  out.push_back('\n');
}

}  // namespace kavro::base
