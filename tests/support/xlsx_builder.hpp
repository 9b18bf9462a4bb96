#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavro::test {

/// One member of a zip archive: its name and its bytes.
using ZipEntry = std::pair<std::string, std::string>;

/// Writes a zip archive holding `entries` at `path`, deflated, or stored when `store` is set.
/// Fails the running test when the archive cannot be written.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, bool store = false);

/// A small workbook described by its XML fragments, for tests that need a real .xlsx file.
struct XlsxBuilder {
  /// The inner XML of each sheet's sheetData, e.g. `<row r="1"><c r="A1" t="s"><v>0</v></c></row>`.
  std::vector<std::string> sheets;
  /// The inner XML of each shared string's <si>, e.g. `<t>text</t>`. No table when empty.
  std::vector<std::string> sharedStrings;
  /// Custom number formats (id, format code).
  std::vector<std::pair<int, std::string>> numberFormats;
  /// The number format id of each cell style, in style-index order. No styles part when empty.
  std::vector<int> cellStyles;
  bool date1904 = false;

  /// The archive members of the workbook.
  std::vector<ZipEntry> Entries() const;
  /// Writes the workbook to `path`.
  void Write(const std::string& path) const { WriteZip(path, Entries()); }
};

/// A fresh directory removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// The directory's own path; empty when it could not be made.
  const std::string& path() const { return path_; }
  /// The path of `name` inside the directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kavro::test
