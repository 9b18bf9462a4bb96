/*
 * Tests the CSV reader and writer: the reader pulls bytes from a ByteSource into a buffer of a
 * chosen size and returns one record per Read call as string views, until it returns false with
 * the first error, if any, left in `err`. TrickleSource hands out a few bytes per read so the
 * tests reach the refill and buffer-growth paths. A table of inputs is read at several read sizes,
 * and a second set places separators, quotes and line ends at 64-byte block borders across buffer
 * sizes. The writer tests check which fields get quoted and that written records read back
 * unchanged.
 */
#include "base/csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kavro::base {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Delivers a few bytes per read, so every refill and buffer-growth path is crossed.
class TrickleSource : public ByteSource {
 public:
  // The text is held as a view, so the caller's string must outlive the source.
  TrickleSource(std::string_view text, size_t step) : text_(text), step_(step) {}
  Error Read(char* buffer, size_t size, size_t& got) override {
    // Gives the smallest of the requested size, the step and what is left; once the text is used
    // up it returns zero bytes and no error.
    got = std::min({size, step_, text_.size()});
    std::copy_n(text_.data(), got, buffer);
    text_.remove_prefix(got);
    return {};
  }

 private:
  std::string_view text_;
  size_t step_;
};

// Reads everything; returns the records and the error text ("" when none).
std::pair<Records, std::string> readAll(ByteSource& source, bool dropBom = false,
                                        size_t bufferBytes = 64 * 1024) {
  CsvReader reader(source, dropBom, bufferBytes);
  Records records;
  std::vector<std::string_view> fields;
  Error err;
  while (reader.Read(fields, err)) records.emplace_back(fields.begin(), fields.end());
  // Records read before an error are kept, as the cases with a failure on a later line expect.
  return {records, err.text()};
}

// One table row; an empty wantError means the input is read to its end without error.
struct Case {
  const char* name;
  std::string input;
  Records want;
  std::string wantError;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"simple", "a,b,c\n", {{"a", "b", "c"}}, ""},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
      {"blanks stay", " a , b \n", {{" a ", " b "}}, ""},
      {"empty fields", "a,\n,\n", {{"a", ""}, {"", ""}}, ""},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}, ""},
      {"doubled quote", "\"a\"\"b\",\"\"\"\"\n", {{"a\"b", "\""}}, ""},
      {"empty quoted", "\"\",x\n", {{"", "x"}}, ""},
      {"quoted line break", "\"a\nb\",c\nd,e\n", {{"a\nb", "c"}, {"d", "e"}}, ""},
      {"quoted CRLF becomes LF", "\"a\r\nb\",c\r\n", {{"a\nb", "c"}}, ""},
      {"CRLF dropped", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"CR at the very end dropped", "a\r", {{"a"}}, ""},
      {"lone CR kept", "a\rb\n", {{"a\rb"}}, ""},
      {"tab is data", "a\tb\n", {{"a\tb"}}, ""},
      {"blank lines skipped", "\n\na\n\r\n\nb\n\n", {{"a"}, {"b"}}, ""},
      {"only blank lines", "\n\n\r\n", {}, ""},
      {"empty input", "", {}, ""},
      {"bare quote", "a\"b\n", {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"bare quote in later field",
       "x,y\na,b\"c\n",
       {{"x", "y"}},
       "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"text after closing quote",
       "\"a\"b,c\n",
       {},
       "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"unterminated at end",
       "\"abc",
       {},
       "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"unterminated before end",
       "\"abc\n",
       {},
       "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"quote error on a later line of the record",
       "\"a\nb\"c\n",
       {},
       "record on line 1; parse error on line 2, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"bare quote after a multi-line field",
       "\"a\nb\",c\"d\n",
       {},
       "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field"},
      {"fewer fields", "a,b\nc\n", {{"a", "b"}}, "record on line 2: wrong number of fields"},
      {"more fields after blank line",
       "a,b\n\nc,d,e\n",
       {{"a", "b"}},
       "record on line 3: wrong number of fields"},
      {"count after multi-line record",
       "a,b\n\"x\ny\",z\nq\n",
       {{"a", "b"}, {"x\ny", "z"}},
       "record on line 4: wrong number of fields"},
      {"bom kept by default", "\xEF\xBB\xBFkavroId\n", {{"\xEF\xBB\xBFkavroId"}}, ""},
  };
  return kCases;
}

TEST(CsvReader, Cases) {
  for (const Case& c : cases()) {
    // Reads of 1 and 3 bytes split every token; 1<<20 is more than any input, so it arrives in one
    // read.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      TrickleSource source(c.input, step);
      auto [records, error] = readAll(source);
      EXPECT_EQ(records, c.want) << c.name << " (step " << step << ")";
      EXPECT_EQ(error, c.wantError) << c.name << " (step " << step << ")";
    }
  }
}

TEST(CsvReader, DropsByteOrderMarkOnlyAtTheStart) {
  // Only the mark at the very start is dropped; the one starting the second line stays in the
  // field.
  StringSource source("\xEF\xBB\xBFkavroId\n\xEF\xBB\xBFx\n");
  auto [records, error] = readAll(source, /*dropBom=*/true);
  EXPECT_EQ(records, (Records{{"kavroId"}, {"\xEF\xBB\xBFx"}}));
  EXPECT_EQ(error, "");

  // Fed one byte at a time, the mark is still dropped when split across reads, and columns count
  // from after it, so the quote is at column 2.
  TrickleSource trickle(
      "\xEF\xBB\xBF"
      "a\"b\n",
      1);
  EXPECT_EQ(readAll(trickle, true).second,
            "parse error on line 1, column 2: bare \" in non-quoted-field");
}

// 300000-byte fields in 70000-byte reads are far longer than the default 64 KiB buffer, so it must
// grow mid-record; inside quotes the doubled quote becomes one and the line break stays.
TEST(CsvReader, RecordsLongerThanTheBuffer) {
  const std::string big(300'000, 'x');
  const std::string quoted = "a\"\"b\n" + big;
  const std::string input = "k," + big + "\n\"" + quoted + "\",z\nlast,one\n";
  TrickleSource source(input, 70'000);
  auto [records, error] = readAll(source);
  ASSERT_EQ(error, "");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0][1], big);
  EXPECT_EQ(records[1][0], "a\"b\n" + big);
  EXPECT_EQ(records[2], (std::vector<std::string>{"last", "one"}));
}

// The scanner classifies 64-byte blocks: separators, quotes and line ends on either side of a
// block border, in buffers that refill and grow mid-record, read as anywhere else.
TEST(CsvReader, BlockAndRefillBorders) {
  // Each case builds its input, records and error text from the filler so the interesting bytes
  // move with the pad.
  struct BorderCase {
    const char* name;
    // The input with `pad` filler bytes in front of the interesting part.
    std::string (*input)(const std::string& pad);
    Records (*want)(const std::string& pad);
    std::string (*wantError)(size_t pad);
  };
  const std::vector<BorderCase> borderCases = {
      {"separators",
       [](const std::string& pad) { return "h,i,j\n" + pad + ",\"a,\"\"b\",c\r\nd,e,f\n"; },
       [](const std::string& pad) {
         return Records{{"h", "i", "j"}, {pad, "a,\"b", "c"}, {"d", "e", "f"}};
       },
       [](size_t) { return std::string(); }},
      {"last line without a line end, moved by the final refill",
       [](const std::string& pad) { return "\"q\"\"\",b\n" + pad + ",c"; },
       [](const std::string& pad) {
         return Records{{"q\"", "b"}, {pad, "c"}};
       },
       [](size_t) { return std::string(); }},
      {"quoted line breaks",
       [](const std::string& pad) { return "\"" + pad + "\n\r\n\"\"x\"\n\n\"\n\"\n"; },
       [](const std::string& pad) {
         return Records{{pad + "\n\n\"x"}, {"\n"}};
       },
       [](size_t) { return std::string(); }},
      {"bare quote", [](const std::string& pad) { return "a\n" + pad + "\"\n"; },
       [](const std::string&) { return Records{{"a"}}; },
       [](size_t pad) {
         return "parse error on line 2, column " + std::to_string(pad + 1) +
                ": bare \" in non-quoted-field";
       }},
      {"unterminated quote on a later line",
       [](const std::string& pad) { return "\"\n" + pad + "\n"; },
       [](const std::string&) { return Records{}; },
       [](size_t pad) {
         return "record on line 1; parse error on line 2, column " + std::to_string(pad + 2) +
                ": extraneous or missing \" in quoted-field";
       }},
  };
  for (const BorderCase& c : borderCases) {
    // Pads around 64 and 128 put the bytes just before, on and just after block borders.
    for (size_t pad : {size_t{1}, size_t{2}, size_t{60}, size_t{61}, size_t{62}, size_t{63},
                       size_t{64}, size_t{65}, size_t{66}, size_t{126}, size_t{127}, size_t{128},
                       size_t{129}, size_t{200}}) {
      const std::string filler(pad, 'x');
      const std::string input = c.input(filler);
      // Buffers of 64 and 128 bytes equal one or two blocks and force refills mid-record; step 13
      // does not divide 64, so reads end at shifting offsets.
      for (size_t buffer : {size_t{64}, size_t{128}, size_t{64} * 1024}) {
        for (size_t step : {size_t{1}, size_t{13}, size_t{64}, size_t{1} << 20}) {
          TrickleSource source(input, step);
          auto [records, error] = readAll(source, false, buffer);
          const std::string where = std::string(c.name) + " pad " + std::to_string(pad) +
                                    " buffer " + std::to_string(buffer) + " step " +
                                    std::to_string(step);
          EXPECT_EQ(records, c.want(filler)) << where;
          EXPECT_EQ(error, c.wantError(pad)) << where;
        }
      }
    }
  }
}

// After the first error, further reads keep returning false and the error text is unchanged.
TEST(CsvReader, StaysAtTheFirstError) {
  StringSource source("a\"\nb\n");
  CsvReader reader(source);
  std::vector<std::string_view> fields;
  Error err;
  EXPECT_FALSE(reader.Read(fields, err));
  EXPECT_FALSE(reader.Read(fields, err));
  EXPECT_EQ(err.text(), "parse error on line 1, column 2: bare \" in non-quoted-field");
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  // A field is quoted when it holds a comma, quote, CR or LF, starts with a space, tab or no-break
  // space, or is exactly "\\."; a trailing space or the empty field stays bare, and quotes inside
  // are doubled.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},
      {"a\rb", "\"a\rb\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
  };
  for (const auto& [field, want] : cases) {
    std::string line;
    AppendCsvField(line, field);
    EXPECT_EQ(line, want) << field;
  }
  std::string out;
  // Fields are joined by commas and ended with "\n", so an empty last field leaves a trailing
  // comma.
  AppendCsvRecord(out, {"key", "a,b", ""});
  EXPECT_EQ(out, "key,\"a,b\",\n");
}

TEST(CsvWriter, WhatItWritesReadsBack) {
  // Covers a leading blank, an inner quote, a line break and an empty field, which all need
  // quoting or careful splitting to come back unchanged.
  const std::vector<std::string_view> fields = {" x", "q\"uote", "multi\nline", "", "plain"};
  std::string text;
  AppendCsvRecord(text, fields);
  StringSource source(text);
  auto [records, error] = readAll(source);
  ASSERT_EQ(error, "");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], std::vector<std::string>(fields.begin(), fields.end()));
}

}  // namespace
}  // namespace kavro::base
