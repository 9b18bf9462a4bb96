/*
 * Tests for the XLSX reader. Each test builds a workbook with the test builder, or edits its
 * archive parts, writes it into a temporary directory, and reads it back through XlsxReader. The
 * tests check cell text, sheet order, cell and row counts, number and date formatting, and refusal
 * of malformed, non-workbook and oversized files under XlsxLimits. Most of them go through the
 * fixture's ReadAll, which adds every sheet's rows to one flat list, so expected tables list the
 * rows of all sheets one after another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/xlsx/reader.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::base {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class XlsxTest : public ::testing::Test {
 protected:
  // Opens the workbook at `path` and reads every row of every sheet, sheet after sheet.
  Error ReadAll(const std::string& path, Rows& rows, const XlsxLimits& limits = {}) {
    // Open fills `reader` only on success, and a failed Open is expected to leave it null.
    std::unique_ptr<XlsxReader> reader;
    if (Error err = XlsxReader::Open(path, reader, limits)) {
      EXPECT_EQ(reader, nullptr);
      return err;
    }
    // Sheets are read by index, so rows of later sheets follow those of earlier ones with nothing
    // between them.
    for (size_t i = 0; i < reader->SheetCount(); ++i) {
      Error err = reader->ForEachRow(i, [&rows](const std::vector<std::string>& row) {
        rows.push_back(row);
        // Returning true asks ForEachRow to keep going; the CountCellsAndStopsWhenAsked test shows
        // false stops it.
        return true;
      });
      // The first failing sheet ends the read, and rows already added from earlier sheets stay in
      // `rows`.
      if (err) return err;
    }
    return {};
  }

  // Every call writes to the same book.xlsx, overwriting the last one. A read error is only a
  // non-fatal expectation, so the caller still compares whatever rows came back.
  Rows ReadBuilt(const test::XlsxBuilder& builder) {
    const std::string path = dir_.Path("book.xlsx");
    builder.Write(path);
    Rows rows;
    const Error err = ReadAll(path, rows);
    EXPECT_TRUE(err.ok()) << err.text();
    return rows;
  }

  test::TempDir dir_;
};

TEST_F(XlsxTest, ReadsSheetsInOrderWithCellsInTheirColumns) {
  test::XlsxBuilder book;
  // Entry 2 is rich text: its runs join to "Rich " and the phonetic <rPh> text is dropped. Entry 3
  // shows the _x000D_ escape read as a carriage return.
  book.sharedStrings = {"<t>kavroId</t>", "<t>name</t>",
                        "<r><rPr><b/></rPr><t>Ri</t></r><r><t xml:space=\"preserve\">ch </t></r>"
                        "<rPh><t>ignored</t></rPh>",
                        "<t>line_x000D_break</t>"};
  book.sheets = {
      // header, then a row with a gap at B, then a skipped row number
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"C2\"><v>7</v></c></row>"
      "<row r=\"5\"><c r=\"B5\" t=\"inlineStr\"><is><t>inline &amp; text</t></is></c></row>",
      // cells without references follow the previous one; booleans, errors, formula strings
      "<row><c t=\"b\"><v>1</v></c><c t=\"b\"><v>0</v></c><c t=\"e\"><v>#DIV/0!</v></c>"
      "<c t=\"str\"><f>A1&amp;\"x\"</f><v>TRUEx</v></c><c t=\"s\"><v>3</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>99</v></c><c r=\"B2\"><v>not a number</v></c>"
      "<c r=\"C2\"/></row>"
      // a row with formatting only is no more reported than an absent one
      "<row r=\"3\" ht=\"20\" customHeight=\"1\"/>"
      "<row r=\"4\"><c r=\"A4\"><v>4</v></c></row>"};
  // Missing columns become empty strings, such as B in row 2 giving {"Rich ", "", "7"}. Missing
  // row numbers 3 and 4 produce no rows. In the second sheet, shared index 99 has no entry and is
  // shown as stored, and the empty C2 gives "".
  const Rows expected = {
      {"kavroId", "name"},        {"Rich ", "", "7"},
      {"", "inline & text"},      {"TRUE", "FALSE", "#DIV/0!", "TRUEx", "line\rbreak"},
      {"99", "not a number", ""}, {"4"}};
  EXPECT_EQ(ReadBuilt(book), expected);
}

// The workbook's sheet list sets the order, not the names or the order of the archive members.
TEST_F(XlsxTest, FollowsTheWorkbookOrderOfSheets) {
  test::XlsxBuilder book;
  book.sheets = {"<row><c><v>1</v></c></row>", "<row><c><v>2</v></c></row>"};
  // Entries returns the parts before they are zipped, so the test can edit them first.
  std::vector<test::ZipEntry> entries = book.Entries();
  for (auto& [name, content] : entries) {
    if (name != "xl/_rels/workbook.xml.rels") continue;
    // "sheet" is five characters, so offset +5 is the digit. Swapping the digits makes the
    // workbook's first sheet point at sheet2.xml, hence the rows {"2"} then {"1"}.
    const size_t first = content.find("sheet1.xml");
    const size_t second = content.find("sheet2.xml");
    content[first + 5] = '2';
    content[second + 5] = '1';
  }
  const std::string path = dir_.Path("order.xlsx");
  test::WriteZip(path, entries);
  Rows rows;
  ASSERT_TRUE(ReadAll(path, rows).ok());
  EXPECT_EQ(rows, (Rows{{"2"}, {"1"}}));
}

TEST_F(XlsxTest, CountsCellsAndStopsWhenAsked) {
  test::XlsxBuilder book;
  // Cells are counted whatever their prefix and however their tag ends; <col> is no cell.
  book.sheets = {
      "<cols><col min=\"1\"/></cols>"
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"\n><v>2</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"/></row><row r=\"3\" ht=\"20\"/><row r=\"4\"></row>",
      "<x:row xmlns:x=\"urn:x\" r=\"1\"><x:c r=\"A1\"><x:v>4</x:v></x:c></x:row>"};
  const std::string path = dir_.Path("count.xlsx");
  book.Write(path);
  std::unique_ptr<XlsxReader> reader;
  ASSERT_TRUE(XlsxReader::Open(path, reader).ok());
  ASSERT_EQ(reader->SheetCount(), 2u);
  std::uint64_t cells = 0;
  ASSERT_TRUE(reader->CountCells(cells).ok());
  EXPECT_EQ(cells, 4u);
  // Rows as ForEachRow reports them: rows without a cell only carry formatting.
  std::uint64_t rows = 0;
  ASSERT_TRUE(reader->CountRows(rows).ok());
  EXPECT_EQ(rows, 3u);
  int calls = 0;
  EXPECT_TRUE(reader
                  ->ForEachRow(0,
                               [&calls](const std::vector<std::string>&) {
                                 ++calls;
                                 // Returning false stops after the first row, and stopping this
                                 // way is no error.
                                 return false;
                               })
                  .ok());
  EXPECT_EQ(calls, 1);
  // Index 2 is past the two sheets, so ForEachRow fails.
  EXPECT_FALSE(reader->ForEachRow(2, [](const std::vector<std::string>&) { return true; }).ok());
}

// One case per cell: the style's number format id, an optional custom code, the stored value and
// the text expected from the reader.
struct FormatCase {
  int numFmtId;
  std::string code;  // custom code for ids from 164
  std::string stored;
  std::string shown;
};

TEST_F(XlsxTest, RendersNumbersThroughTheirFormats) {
  // Date cases count days from the 1900 epoch: 45306 gives 2024-01-15, and 45306.5 adds 12:00:00.
  // Serials 59 to 61 include the nonexistent 1900-02-29. Id 46 shows elapsed time, so 1.5 days
  // gives 36:00:00.
  const std::vector<FormatCase> cases = {
      {0, "", "12345678901", "12345678901"},
      {0, "", "1.2345678901E+10", "12345678901"},
      {0, "", "12345678901234567890", "12345678901234567890"},
      {0, "", "0.1", "0.1"},
      {0, "", "0.30000000000000004", "0.3"},
      {0, "", "-5", "-5"},
      {0, "", "123.456", "123.456"},
      {0, "", "74.020", "74.02"},
      {0, "", "-0.50", "-0.5"},
      {0, "", ".5", "0.5"},
      {0, "", "0", "0"},
      {0, "", "1E-7", "1E-07"},
      {164, "00000000000", "1234567", "00001234567"},
      {165, "000\\-00\\-0000", "123456789", "123-45-6789"},
      {166, "\"ID \"000", "42", "ID 042"},
      {49, "", "12345678901", "12345678901"},
      {1, "", "2.5", "3"},
      {2, "", "3.14159", "3.14"},
      {3, "", "1234567.8", "1,234,568"},
      {4, "", "-1234.5", "-1,234.50"},
      {9, "", "0.256", "26%"},
      {10, "", "0.256", "25.60%"},
      {11, "", "12345", "1.23E+04"},
      {37, "", "1000", "1,000 "},
      {167, "#,##0;(#,##0)", "-1234", "(1,234)"},
      {168, "0.00;-0.00;\"zero\"", "0", "zero"},
      {169, "[Red]0.0", "-2.25", "-2.3"},
      {170, "[$\xE2\x82\xAC-407] #,##0.00", "1234.5", "\xE2\x82\xAC 1,234.50"},
      {171, "0.0,,", "1234567890", "1234.6"},
      {172, "#.##", "0.5", ".5"},
      {12, "", "1.5", "1.5"},  // fractions are shown as stored
      {14, "", "45306", "01-15-24"},
      {173, "yyyy-mm-dd", "45306", "2024-01-15"},
      {174, "yyyy-mm-dd hh:mm:ss", "45306.5", "2024-01-15 12:00:00"},
      {22, "", "45306.75", "1/15/24 18:00"},
      {18, "", "0.75", "6:00 PM"},
      {175, "d mmmm yyyy, dddd", "45306", "15 January 2024, Monday"},
      {46, "", "1.5", "36:00:00"},
      {176, "hh:mm:ss.00", "0.500005787", "12:00:00.50"},
      {173, "yyyy-mm-dd", "59", "1900-02-28"},
      {173, "yyyy-mm-dd", "60", "1900-02-29"},
      {173, "yyyy-mm-dd", "61", "1900-03-01"},
      {173, "yyyy-mm-dd", "-1", "-1"},  // no date before the epoch: shown as stored
      {177, "[>=100]\"big\";\"small\"", "150", "big"},
  };
  test::XlsxBuilder book;
  std::string rows;
  // Case i gets cell style i, and its cell refers to that style with s="i". A custom code is
  // registered only when the case gives one. Id 173 is registered several times with the same
  // code.
  for (size_t i = 0; i < cases.size(); ++i) {
    book.cellStyles.push_back(cases[i].numFmtId);
    if (!cases[i].code.empty()) book.numberFormats.emplace_back(cases[i].numFmtId, cases[i].code);
    // Each row holds one cell with no reference, so row i is case i in column A.
    rows += "<row><c s=\"" + std::to_string(i) + "\"><v>" + cases[i].stored + "</v></c></row>";
  }
  book.sheets = {rows};
  const Rows got = ReadBuilt(book);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(got[i].size(), 1u);
    EXPECT_EQ(got[i][0], cases[i].shown)
        << "format " << cases[i].numFmtId << " " << cases[i].code << " of " << cases[i].stored;
  }
}

// In the 1904 system serial 0 is 1904-01-01. 43844 is 1462 days below the 45306 that gives
// 2024-01-15 from 1900, and it gives the same date here.
TEST_F(XlsxTest, CountsDatesFrom1904WhenTheWorkbookSaysSo) {
  test::XlsxBuilder book;
  book.date1904 = true;
  book.numberFormats = {{164, "yyyy-mm-dd"}};
  book.cellStyles = {164};
  book.sheets = {"<row><c s=\"0\"><v>0</v></c><c s=\"0\"><v>43844</v></c></row>"};
  EXPECT_EQ(ReadBuilt(book), (Rows{{"1904-01-01", "2024-01-15"}}));
}

struct BadWorkbookCase {
  std::string what;
  std::vector<test::ZipEntry> replaced;  // parts put over those of a valid one-sheet workbook
  std::string error;                     // expected in the error text
};

TEST_F(XlsxTest, RefusesBrokenAndHostileWorkbooks) {
  // Each lol2 expands to ten lol entities. The reader is expected to refuse the DOCTYPE itself
  // rather than expand it.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><workbook>&lol2;</workbook>";
  // Builds a complete replacement sheet1.xml around the given sheetData content.
  auto sheet = [](const std::string& data) {
    return test::ZipEntry{"xl/worksheets/sheet1.xml",
                          "<worksheet><sheetData>" + data + "</sheetData></worksheet>"};
  };
  // XFD is the last column and 1048576 the last row, so XFD1048577 and XFE1 are each one step past
  // the grid.
  const std::vector<BadWorkbookCase> cases = {
      {"entity expansion", {{"xl/workbook.xml", laughs}}, "document type declarations"},
      {"row past the last",
       {sheet("<row><c r=\"XFD1048577\"><v>1</v></c></row>")},
       "\"XFD1048577\""},
      {"column past the last", {sheet("<row><c r=\"XFE1\"><v>1</v></c></row>")}, "\"XFE1\""},
      {"row number past the last", {sheet("<row r=\"99999999999\"/>")}, "not one from 1 to"},
      {"cell reference malformed", {sheet("<row><c r=\"1A\"/></row>")}, "\"1A\" is not one"},
      {"unclosed element", {sheet("<row><c><v>1</v></row>")}, "mismatched tag at line 1"},
      {"sheet part missing",
       {{"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" "
         "Target=\"worksheets/none.xml\"/></Relationships>"}},
       "no part xl/worksheets/none.xml"},
  };
  // Each case starts from a fresh valid one-sheet workbook. A part is swapped only where its name
  // already exists among the entries; nothing is added.
  for (const BadWorkbookCase& bad : cases) {
    test::XlsxBuilder book;
    book.sheets = {"<row><c><v>1</v></c></row>"};
    std::vector<test::ZipEntry> entries = book.Entries();
    for (const auto& [name, content] : bad.replaced) {
      for (auto& entry : entries) {
        if (entry.first == name) entry.second = content;
      }
    }
    const std::string path = dir_.Path("bad.xlsx");
    test::WriteZip(path, entries);
    Rows rows;
    const Error err = ReadAll(path, rows);
    EXPECT_FALSE(err.ok()) << bad.what;
    // Only a substring of the error text is checked, so the reader's messages may carry more
    // context.
    EXPECT_NE(err.text().find(bad.error), std::string::npos) << bad.what << ": " << err.text();
  }
}

TEST_F(XlsxTest, RefusesFilesThatAreNoWorkbook) {
  const std::string text = dir_.Path("text.xlsx");
  // Plain text instead of an archive.
  std::ofstream(text) << "kavroId\nABC\n";
  const std::string other = dir_.Path("other.xlsx");
  // A valid archive that holds no workbook part.
  test::WriteZip(other, {{"readme.txt", "hello"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {text, "not a zip archive"},
      {other, "no workbook part"},
      {dir_.Path("missing.xlsx"), "not a zip archive"},
  };
  for (const auto& [path, error] : cases) {
    Rows rows;
    const Error err = ReadAll(path, rows);
    // A missing file gives the same "not a zip archive" text as a plain-text file.
    EXPECT_NE(err.text().find(error), std::string::npos) << path << ": " << err.text();
  }
}

// A sheet that inflates far beyond its compressed size is refused from its declared size, and a
// part that holds more than it declares is refused while it streams.
TEST_F(XlsxTest, RefusesZipBombs) {
  XlsxLimits limits;
  // The limit is 1 MiB, and the sheet is padded with 2 MiB of spaces. These compress to very
  // little, so only the declared uncompressed size reveals the excess.
  limits.sheetBytes = 1 << 20;
  test::XlsxBuilder book;
  book.sheets = {"<row><c><v>1</v></c></row>" + std::string(2 << 20, ' ')};
  const std::string path = dir_.Path("bomb.xlsx");
  book.Write(path);
  Rows rows;
  Error err = ReadAll(path, rows, limits);
  // 1048576 is 1 << 20, the limit set above.
  EXPECT_NE(err.text().find("more than the 1048576 allowed"), std::string::npos) << err.text();

  // Shrink the declared size of the sheet in both the local and the central header.
  std::vector<test::ZipEntry> entries = book.Entries();
  // Stored entries keep the sheet bytes uncompressed, so the file can be edited as raw bytes.
  test::WriteZip(path, entries, /*store=*/true);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string name = "xl/worksheets/sheet1.xml";
  // The name follows a 30-byte local header or a 46-byte central header, whose signatures are
  // checked. The uncompressed size sits at offset 22 in the local header and 24 in the central
  // one, and is rewritten as little-endian 100.
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    const bool central = bytes.compare(at - 46, 4, "PK\x01\x02") == 0;
    const bool local = bytes.compare(at - 30, 4, "PK\x03\x04") == 0;
    if (!central && !local) continue;
    const size_t sizeField = central ? at - 46 + 24 : at - 30 + 22;
    bytes[sizeField] = 100, bytes[sizeField + 1] = 0, bytes[sizeField + 2] = 0;
    bytes[sizeField + 3] = 0;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  rows.clear();
  // Default limits are used, so the declared 100 bytes pass the size check. The reader must notice
  // the excess while inflating the part.
  err = ReadAll(path, rows);
  EXPECT_NE(err.text().find("more data than the 100 bytes declared"), std::string::npos)
      << err.text();
  // No row may reach the caller before the oversized part is refused.
  EXPECT_TRUE(rows.empty());
}

TEST_F(XlsxTest, RefusesRowsThatRepeatHugeSharedStrings) {
  XlsxLimits limits;
  limits.rowBytes = 1000;
  test::XlsxBuilder book;
  book.sharedStrings = {"<t>" + std::string(300, 'x') + "</t>"};
  // Four references to one 300-byte string make 1200 bytes of row text, over the 1000-byte limit,
  // though the stored sheet is small.
  book.sheets = {
      "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c>"
      "<c t=\"s\"><v>0</v></c></row>"};
  const std::string path = dir_.Path("wide.xlsx");
  book.Write(path);
  Rows rows;
  const Error err = ReadAll(path, rows, limits);
  EXPECT_NE(err.text().find("more than 1000 bytes"), std::string::npos) << err.text();
}

// A shared-string table costs memory per entry, so a small workbook whose table inflates to
// millions of one-letter strings is refused from its size next to the sheets', before any of it
// is read; the same table is taken beside sheets large enough to use it.
TEST_F(XlsxTest, BoundsTheSharedStringsByTheSheets) {
  XlsxLimits limits;
  limits.sharedStringsFloorBytes = 64 << 10;
  limits.sharedStringsPerSheetByte = 4;
  // The row's index 1 refers to the second "a", hence the expected {"a"}.
  std::vector<std::string> strings(20000, "<t>a</t>");  // about 340 KB inflated
  const std::string row = "<row><c t=\"s\"><v>1</v></c></row>";
  struct Case {
    const char* name;
    size_t sheetPadding;
    bool refused;
  };
  for (const Case& c :
       {Case{"tiny sheet", 0, true}, Case{"sheet a quarter of the table", 100 << 10, false}}) {
    SCOPED_TRACE(c.name);
    test::XlsxBuilder book;
    book.sharedStrings = strings;
    book.sheets = {row + std::string(c.sheetPadding, ' ')};
    const std::string path = dir_.Path("strings.xlsx");
    book.Write(path);
    Rows rows;
    const Error err = ReadAll(path, rows, limits);
    if (c.refused) {
      EXPECT_NE(err.text().find("sharedStrings.xml"), std::string::npos) << err.text();
      EXPECT_NE(err.text().find("allowed for sheets of"), std::string::npos) << err.text();
      // Refusal comes before any row is read.
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(rows, (Rows{{"a"}}));
    }
  }
}

}  // namespace
}  // namespace kavro::base
