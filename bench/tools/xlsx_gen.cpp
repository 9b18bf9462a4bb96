// Writes the parts of a benchmark workbook into a directory (zip it afterwards): one sheet of
// a header and ROWS data rows of five columns: an 11-digit zero-padded id, a name from a table
// of 50,000 shared strings, a date, an amount and a percentage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Count of generated names; with the five header strings before them, the shared-string table
// holds kNames + 5 entries, indices 0 to 50004.
constexpr int kNames = 50000;
// The spreadsheet namespace goes into workbook.xml, styles.xml, sharedStrings.xml and sheet1.xml,
// while kRel prefixes every relationship type.
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Returns true only if the file opens, every byte is written and fclose succeeds; fclose is
// checked because buffered bytes can still fail when the stream is closed.
bool writeFile(const std::filesystem::path& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xlsx_gen DIR ROWS\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // atol gives 0 for a non-numeric argument, and the sheet then holds the header row alone.
  const long rows = std::atol(argv[2]);
  // create_directories also creates dir itself, and throws filesystem_error when it cannot.
  std::filesystem::create_directories(dir / "_rels");
  std::filesystem::create_directories(dir / "xl/_rels");
  std::filesystem::create_directories(dir / "xl/worksheets");
  const std::string rel = kRel;
  bool ok = writeFile(dir / "_rels/.rels",
                      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats."
                      "org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
                          rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // The std::string is needed first because kMain is a plain pointer and two pointers cannot be
  // added; the call above gets by through rel.
  ok = ok && writeFile(dir / "xl/workbook.xml",
                       std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + kMain +
                           "\" xmlns:r=\"" + rel +
                           "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                           "</sheets></workbook>");
  // The r:id rId1 in workbook.xml resolves through this file to worksheets/sheet1.xml; rId2 and
  // rId3 link the shared strings and the styles.
  ok = ok && writeFile(dir / "xl/_rels/workbook.xml.rels",
                       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas."
                       "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
                       "Type=\"" +
                           rel +
                           "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                           "<Relationship Id=\"rId2\" Type=\"" +
                           rel +
                           "/sharedStrings\" "
                           "Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" +
                           rel + "/styles\" Target=\"styles.xml\"/></Relationships>");
  // Cells pick a style by its position in cellXfs: s="1" pads ids to 11 digits with format 164,
  // s="2" shows day numbers as yyyy-mm-dd with 165, s="3" gives the percentage.
  ok = ok && writeFile(dir / "xl/styles.xml",
                       std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + kMain +
                           "\"><numFmts count=\"2\"><numFmt numFmtId=\"164\" "
                           "formatCode=\"00000000000\"/><numFmt numFmtId=\"165\" "
                           "formatCode=\"yyyy-mm-dd\"/></numFmts><cellXfs count=\"4\">"
                           "<xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
                           "<xf numFmtId=\"10\"/></cellXfs></styleSheet>");
  // The five header strings come first, so the header row refers to indices 0 to 4 and the names
  // start at index 5.
  std::string text = std::string("<?xml version=\"1.0\"?><sst xmlns=\"") + kMain + "\">";
  text +=
      "<si><t>kavroId</t></si><si><t>name</t></si><si><t>since</t></si>"
      "<si><t>amount</t></si><si><t>share</t></si>";
  for (int i = 0; i < kNames; ++i) text += "<si><t>Company name " + std::to_string(i) + "</t></si>";
  text += "</sst>";
  ok = ok && writeFile(dir / "xl/sharedStrings.xml", text);

  FILE* sheet = std::fopen((dir / "xl/worksheets/sheet1.xml").c_str(), "wb");
  // Exits with 1 if any earlier part failed or the sheet cannot be opened.
  if (!ok || !sheet) {
    std::fprintf(stderr, "xlsx_gen: cannot write to %s\n", dir.c_str());
    return 1;
  }
  // The sheet is printed row by row straight to the file, so memory does not grow with ROWS.
  std::fprintf(sheet, "<?xml version=\"1.0\"?><worksheet xmlns=\"%s\"><sheetData>", kMain);
  std::fprintf(sheet,
               "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
               "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>3</v></c>"
               "<c r=\"E1\" t=\"s\"><v>4</v></c></row>");
  // Row 1 is the header, so data rows run from 2 to ROWS+1. For r=2: id 1000015838 shown as
  // 01000015838, name index 7, day 36528, amount 74.02, share 0.0026.
  for (long r = 2; r <= rows + 1; ++r) {
    std::fprintf(sheet,
                 "<row r=\"%ld\"><c r=\"A%ld\" s=\"1\"><v>%ld</v></c><c r=\"B%ld\" t=\"s\">"
                 "<v>%ld</v></c><c r=\"C%ld\" s=\"2\"><v>%ld</v></c><c r=\"D%ld\"><v>%ld.%02ld</v>"
                 "</c><c r=\"E%ld\" s=\"3\"><v>0.%04ld</v></c></row>",
                 r, r, 1000000000L + r * 7919 % 90000000000L, r, 5 + r % kNames, r,
                 36526 + r % 9000, r, r * 37 % 100000, r % 100, r, r * 13 % 10000);
  }
  std::fprintf(sheet, "</sheetData></worksheet>");
  // The exit status rests on the final fclose, which flushes the buffered rows.
  return std::fclose(sheet) == 0 ? 0 : 1;
}
