#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.hpp"

namespace kavro::base::json {

/// Turns a document holding a list of records into the records' final texts in one pass over
/// its bytes, with the results of RecordListReader::Read. It handles the documents services
/// send in practice and declines the rest (any malformed text, escapes inside member names,
/// lone surrogates, numbers that leave the double range or nesting deeper than 128 levels):
/// those go to RecordListReader's own reading, which gives them their result or their error.
/// Keeps its buffers from one document to the next; not to be shared between threads.
class RecordScanner {
 public:
  /// Fills `out` and returns true, or returns false (with `out` in any state) when the
  /// document is left to the general reading.
  bool Read(std::string_view text, std::string_view listName,
            std::span<const std::string_view> keyPath, RecordList& out);

 private:
  struct Member {
    std::string_view name;
    char* begin;  // where the member's name starts in the output
    char* end;    // where its value ends
  };

  void skipBlanks();
  bool expect(char c);
  // The writers append at `out`, a place in buffer_, and move it past what they wrote.
  bool writeValue(char*& out, size_t depth, std::span<const std::string_view> keyPath,
                  std::string* key);
  bool writeObject(char*& out, size_t depth, std::span<const std::string_view> keyPath,
                   std::string* key);
  bool writeArray(char*& out, size_t depth);
  bool writeNumber(char*& out);
  bool writeLiteral(char*& out, std::string_view literal);
  bool readLiteral(std::string_view literal);
  bool scanNumber(std::string_view& token, bool& integer);
  /// Reads a text and writes it in its final form; `text` receives its unescaped bytes, valid
  /// until the next text is read. Sets textPlain_.
  bool writeString(char*& out, std::string_view& text);
  /// Reads a text without writing it.
  bool readString(std::string_view& text);
  /// The rest of a text from `p` on, once it holds escapes, control characters or bytes beyond
  /// ASCII.
  [[gnu::noinline]] bool readRareString(const char* begin, const char* p, std::string_view& text);
  bool readName(std::string_view& name);
  bool readValue(Value& out, size_t depth);
  bool readNumber(Value& out);

  const char* at_ = nullptr;
  const char* end_ = nullptr;
  std::deque<std::vector<Member>> levels_;  // a deque keeps each level in place as others grow
  std::string reordered_;                   // an unsorted object's members while they are moved
  std::string unescaped_;                   // the last text read that held escapes
  std::unique_ptr<char[]> buffer_;          // the record being written
  size_t bufferSize_ = 0;
  std::string rare_;        // a text or number that needed the general writer
  bool textPlain_ = false;  // whether the last text read is its own final form, unquoted
};

}  // namespace kavro::base::json
