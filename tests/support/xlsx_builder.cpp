/*
 * Builds minimal spreadsheet packages for tests. XlsxBuilder::Entries turns its sheets, shared
 * strings and styles into the XML parts of a workbook, and WriteZip packs named entries into a zip
 * file with libzip. TempDir gives a scratch directory that is removed with its contents. WriteZip
 * reports failure through gtest assertions, which return from it early.
 */
#include "support/xlsx_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <memory>

namespace kavro::test {

namespace {

// XML-escapes an attribute value.
std::string escape(const std::string& text) {
  // Only ampersand, less-than and double quote are replaced; the result goes inside a
  // double-quoted attribute.
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

constexpr const char* kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

}  // namespace

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, bool store) {
  int code = 0;
  // zip_discard is the deleter, so an early return from a failed assertion drops the archive
  // without writing it.
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip(
      zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code), zip_discard);
  ASSERT_NE(zip, nullptr) << "zip_open " << path << " failed: " << code;
  for (const auto& [name, content] : entries) {
    // libzip reads the buffers at zip_close; `entries` outlives that call.
    zip_source_t* source = zip_source_buffer(zip.get(), content.data(), content.size(), 0);
    // ZIP_FL_OVERWRITE lets an entry whose name was already added replace the earlier one.
    const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << zip_strerror(zip.get());
    // store chooses no compression for every entry; otherwise each one is deflated.
    zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index),
                             store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  ASSERT_EQ(zip_close(zip.get()), 0) << zip_strerror(zip.get());
  static_cast<void>(zip.release());  // zip_close freed it
}

std::vector<ZipEntry> XlsxBuilder::Entries() const {
  std::vector<ZipEntry> entries;
  entries.emplace_back(
      "_rels/.rels",
      fmt::format("<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats."
                  "org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"{}/"
                  "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>",
                  kRelationshipType));
  std::string sheetList;
  std::string relationships;
  for (size_t i = 0; i < sheets.size(); ++i) {
    sheetList += fmt::format("<sheet name=\"Sheet{0}\" sheetId=\"{0}\" r:id=\"rId{0}\"/>", i + 1);
    relationships += fmt::format(
        "<Relationship Id=\"rId{0}\" Type=\"{1}/worksheet\" Target=\"worksheets/sheet{0}.xml\"/>",
        i + 1, kRelationshipType);
    entries.emplace_back(
        fmt::format("xl/worksheets/sheet{}.xml", i + 1),
        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"{}\">"
                    "<sheetData>{}</sheetData></worksheet>",
                    kMainNamespace, sheets[i]));
  }
  // The shared strings part is written only when there are items, with the fixed id rIdS, which
  // cannot clash with the numbered sheet ids; count is the number of items, each wrapped verbatim
  // in si.
  if (!sharedStrings.empty()) {
    relationships += fmt::format(
        "<Relationship Id=\"rIdS\" Type=\"{}/sharedStrings\" Target=\"sharedStrings.xml\"/>",
        kRelationshipType);
    std::string items;
    for (const std::string& item : sharedStrings) items += "<si>" + item + "</si>";
    entries.emplace_back("xl/sharedStrings.xml",
                         fmt::format("<sst xmlns=\"{}\" count=\"{}\">{}</sst>", kMainNamespace,
                                     sharedStrings.size(), items));
  }
  // Styles are written only when cellStyles is not empty, so numberFormats alone adds nothing;
  // each id becomes one xf, in order, so cell style index 0 uses the first id.
  if (!cellStyles.empty()) {
    relationships += fmt::format(
        "<Relationship Id=\"rIdT\" Type=\"{}/styles\" Target=\"styles.xml\"/>", kRelationshipType);
    std::string formats;
    for (const auto& [id, code] : numberFormats) {
      formats += fmt::format("<numFmt numFmtId=\"{}\" formatCode=\"{}\"/>", id, escape(code));
    }
    std::string styles;
    for (const int id : cellStyles) styles += fmt::format("<xf numFmtId=\"{}\" fontId=\"0\"/>", id);
    entries.emplace_back(
        "xl/styles.xml",
        fmt::format("<styleSheet xmlns=\"{}\"><numFmts>{}</numFmts><cellStyleXfs><xf "
                    "numFmtId=\"10\"/></cellStyleXfs><cellXfs>{}</cellXfs></styleSheet>",
                    kMainNamespace, formats, styles));
  }
  // The workbook part carries the date1904 property only when it is set, and it lists the sheets.
  entries.emplace_back(
      "xl/workbook.xml",
      fmt::format("<?xml version=\"1.0\"?><workbook xmlns=\"{}\" xmlns:r=\"{}\">{}<sheets>{}"
                  "</sheets></workbook>",
                  kMainNamespace, kRelationshipType, date1904 ? "<workbookPr date1904=\"1\"/>" : "",
                  sheetList));
  // This relationships part comes last so it holds every relationship gathered above: the sheets,
  // then rIdS and rIdT when present.
  entries.emplace_back(
      "xl/_rels/workbook.xml.rels",
      fmt::format("<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats."
                  "org/package/2006/relationships\">{}</Relationships>",
                  relationships));
  return entries;
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory; on failure path_
  // stays empty, and the test is marked failed but goes on.
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-test-XXXXXX").string();
  if (mkdtemp(pattern.data())) path_ = pattern;
  EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are collected rather than thrown, so the destructor never throws; nothing is removed
  // when creation failed.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace kavro::test
