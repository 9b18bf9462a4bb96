/*
 * Opens a workbook archive and turns its sheets into rows of shown text. Workbook::load follows
 * the package relationships to the workbook part, reads its sheet list and relationships, then
 * loads the styles and the shared-string table into the Workbook that the reader owns. ForEachRow
 * and Check stream one sheet part at a time through a RowSink, which reads that Workbook without
 * changing it and hands each finished row to a callback. load must finish first, and the
 * shared-string limit depends on the summed sheet sizes, so the sheets are gathered before the
 * styles and strings are read.
 */
#include "base/xlsx/reader.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

#include "base/xlsx/format.hpp"
#include "base/xlsx/number.hpp"
#include "base/xlsx/part.hpp"

namespace kavro::base {

namespace {

// The largest sheet a spreadsheet program can address.
constexpr std::uint64_t kMaxColumns = 16384;
constexpr std::uint64_t kMaxRows = 1048576;

// zip_discard closes the archive without writing anything back.
struct ZipDiscard {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};

// Relationship types are matched by their last segment, so "/worksheet" matches any type URI
// ending in it.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Relationship {
  std::string type;
  std::string target;
};

class RelationshipsSink : public XlsxSink {
 public:
  void Start(std::string_view name, const char** attrs) override {
    if (name != "Relationship") return;
    // Keyed by Id. A repeated Id replaces the earlier entry.
    relationships[std::string(XmlAttribute(attrs, "Id"))] = {
        std::string(XmlAttribute(attrs, "Type")), std::string(XmlAttribute(attrs, "Target"))};
  }
  std::map<std::string, Relationship> relationships;
};

struct SheetEntry {
  std::string name;
  std::string relationshipId;
};

class WorkbookSink : public XlsxSink {
 public:
  void Start(std::string_view name, const char** attrs) override {
    if (name == "sheet") {
      // XmlAttribute compares local names, so the prefixed relationship id attribute is found as
      // "id". Sheets keep their document order.
      sheets.push_back(
          {std::string(XmlAttribute(attrs, "name")), std::string(XmlAttribute(attrs, "id"))});
    } else if (name == "workbookPr") {
      const std::string_view value = XmlAttribute(attrs, "date1904");
      // Only "1" or "true" select the 1904 date system. A later workbookPr element overwrites an
      // earlier one.
      date1904 = value == "1" || value == "true";
    }
  }
  std::vector<SheetEntry> sheets;
  bool date1904 = false;
};

class StylesSink : public XlsxSink {
 public:
  void Start(std::string_view name, const char** attrs) override {
    if (name == "cellXfs") inCellXfs_ = true;
    int id = 0;
    const std::string_view idText = XmlAttribute(attrs, "numFmtId");
    // from_chars leaves id unchanged when the attribute is absent or not a number, so such an
    // element counts as format id 0.
    std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (name == "numFmt") {
      formatCodes[id] = std::string(XmlAttribute(attrs, "formatCode"));
    } else if (name == "xf" && inCellXfs_) {
      // The position in styleFormatIds is the cell style index that a cell's s attribute names. xf
      // elements outside cellXfs are ignored.
      styleFormatIds.push_back(id);
    }
  }
  void End(std::string_view name) override {
    if (name == "cellXfs") inCellXfs_ = false;
  }
  std::map<int, std::string> formatCodes;
  std::vector<int> styleFormatIds;

 private:
  bool inCellXfs_ = false;
};

// The shared strings live in one buffer with their end offsets: a table of many short strings
// then costs its text plus eight bytes a string.
class SharedStringsSink : public XlsxSink {
 public:
  // Gathers the text of the t elements of each si, joining rich-text runs and skipping phonetic
  // rPh runs. Strings "ab" and "c" give pool "abc" and ends {2, 3}.
  void Start(std::string_view name, const char**) override {
    if (name == "si") {
      current_.clear();
    } else if (name == "rPh") {
      inPhonetic_ = true;
    } else if (name == "t" && !inPhonetic_) {
      collecting_ = true;
    }
  }
  void End(std::string_view name) override {
    if (name == "t") {
      collecting_ = false;
    } else if (name == "rPh") {
      inPhonetic_ = false;
    } else if (name == "si") {
      // Escapes are decoded once per string, before it joins the pool.
      DecodeXmlEscapes(current_);
      pool += current_;
      ends.push_back(pool.size());
    }
  }
  void Text(const char* text, int length) override {
    if (collecting_) current_.append(text, static_cast<size_t>(length));
  }
  std::string pool;
  std::vector<std::uint64_t> ends;

 private:
  std::string current_;
  bool collecting_ = false;
  bool inPhonetic_ = false;
};

// Resolves a relationship target against the folder of the part that names it.
std::string resolveTarget(std::string_view folder, std::string_view target) {
  // A target starting with '/' is taken from the archive root and the folder is ignored. Otherwise
  // it is appended to the folder. Then "." and empty segments are dropped and ".." removes the
  // previous segment, never going above the root. For example, "xl/" with "worksheets/sheet1.xml"
  // gives "xl/worksheets/sheet1.xml", and "xl/" with "../a.xml" gives "a.xml".
  std::string joined = !target.empty() && target[0] == '/'
                           ? std::string(target.substr(1))
                           : std::string(folder) + std::string(target);
  std::vector<std::string> segments;
  size_t start = 0;
  // The <= also lets the text after the last slash, or the whole text if there is no slash, form
  // the final segment.
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string segment = joined.substr(start, slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string path;
  for (const std::string& segment : segments) path += (path.empty() ? "" : "/") + segment;
  return path;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The trailing slash is kept so the folder can be joined to a name directly: "xl/workbook.xml"
  // gives "xl/", and a path without a slash gives "".
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

struct XlsxReader::Workbook {
  struct Sheet {
    std::string name;
    XlsxPart part;
  };

  std::unique_ptr<zip_t, ZipDiscard> zip;
  XlsxLimits limits;
  bool date1904 = false;
  std::vector<Sheet> sheets;
  std::string sharedPool;
  std::vector<std::uint64_t> sharedEnds;
  std::map<int, NumberFormat> formats;
  // The pointers point into formats. std::map nodes keep their addresses when more entries are
  // inserted, so these pointers stay valid.
  std::vector<const NumberFormat*> styleFormats;  // by cell style index; null for General

  std::string_view sharedString(std::uint64_t index) const {
    // A string runs from the previous end offset to its own. With ends {2, 3}, index 1 gives start
    // 2 and length 1. The caller must check that index < sharedEnds.size().
    const std::uint64_t start = index == 0 ? 0 : sharedEnds[index - 1];
    return std::string_view(sharedPool).substr(start, sharedEnds[index] - start);
  }

  Error load(const std::string& path);
  Error loadStyles(const XlsxPart& part);
};

namespace {

enum class CellType { kNumber, kShared, kInline, kBoolean, kText };

// Parses a cell reference such as "C5" into a zero-based column; the row part is checked only
// for range.
bool parseCellReference(std::string_view ref, std::uint64_t& column) {
  size_t i = 0;
  column = 0;
  // Letters are read as a bijective base-26 number, at most four of them. "XFD" gives 24*676 +
  // 6*26 + 4 = 16384, so a fifth letter is left in digits and fails the number parse.
  for (; i < ref.size() && i < 4; ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  std::uint64_t row = 0;
  const auto digits = ref.substr(i);
  // The row is parsed only to reject 0, values above kMaxRows, non-digits and more than 8 digits.
  // Its value is not returned.
  if (i == 0 || column > kMaxColumns || digits.empty() || digits.size() > 8 ||
      std::from_chars(digits.data(), digits.data() + digits.size(), row).ptr !=
          digits.data() + digits.size() ||
      row == 0 || row > kMaxRows) {
    return false;
  }
  // The range is checked before the decrement, so "XFD" (16384) is accepted as column 16383.
  --column;
  return true;
}

/// Walks the rows of one sheet, turning each cell into its shown text.
class RowSink : public XlsxSink {
 public:
  using OnRow = std::function<bool(const std::vector<std::string>&)>;
  // RowSink keeps references to the workbook and to the callback, so each sink lives only within
  // the call that creates it.
  RowSink(const XlsxReader::Workbook& book, const OnRow& onRow, std::uint64_t rowLimit)
      : book_(book), onRow_(onRow), rowLimit_(rowLimit) {}

  std::uint64_t cells() const { return cells_; }

  void Start(std::string_view name, const char** attrs) override {
    // Each handler checks halted() first, because expat may still deliver events after Fail or
    // Stop.
    if (halted()) return;
    if (name == "c" && inRow_) {
      // c elements are counted only inside a row, including cells that then fail.
      ++cells_;
      startCell(attrs);
    } else if (name == "v" && inCell_) {
      collecting_ = true;
    } else if (name == "is" && inCell_) {
      inInline_ = true;
    } else if (name == "t" && inInline_ && !inPhonetic_) {
      collecting_ = true;
    } else if (name == "rPh") {
      inPhonetic_ = true;
    } else if (name == "row") {
      const std::string_view number = XmlAttribute(attrs, "r");
      std::uint64_t row = 0;
      // The row number is only validated. Rows are reported in order with no gaps for missing
      // numbers, and a row without r is accepted.
      if (!number.empty() &&
          (std::from_chars(number.data(), number.data() + number.size(), row).ptr !=
               number.data() + number.size() ||
           row == 0 || row > kMaxRows)) {
        return Fail(fmt::format("row number \"{}\" is not one from 1 to 1048576", number));
      }
      inRow_ = true;
      row_.clear();
      rowBytes_ = 0;
      nextColumn_ = 0;
    }
  }

  void End(std::string_view name) override {
    if (halted()) return;
    if (name == "v" || name == "t") {
      collecting_ = false;
    } else if (name == "is") {
      inInline_ = false;
    } else if (name == "rPh") {
      inPhonetic_ = false;
    } else if (name == "c" && inCell_) {
      endCell();
    } else if (name == "row" && inRow_) {
      inRow_ = false;
      // A row element without cells only carries formatting; like an absent row, it shows
      // nothing, so it is not reported.
      if (!row_.empty() && !onRow_(row_)) Stop();
    }
  }

  void Text(const char* text, int length) override {
    if (halted()) return;
    if (!collecting_) return;
    // Text may arrive in several pieces. Checking the pending value together with the row's total
    // so far makes an oversized value fail while it streams, not after it has been buffered.
    if (rowBytes_ + value_.size() + static_cast<size_t>(length) > rowLimit_) {
      return Fail(fmt::format("a row holds more than {} bytes of text", rowLimit_));
    }
    value_.append(text, static_cast<size_t>(length));
  }

 private:
  void startCell(const char** attrs) {
    // One pass over the attributes: this runs for every cell of the sheet.
    std::string_view ref;
    std::string_view type;
    std::string_view style;
    for (; attrs[0]; attrs += 2) {
      const std::string_view name = XmlLocalName(attrs[0]);
      // The cell attributes that matter here all have one-letter local names, so longer names are
      // skipped at once.
      if (name.size() != 1) continue;
      if (name[0] == 'r') ref = attrs[1];
      if (name[0] == 't') type = attrs[1];
      if (name[0] == 's') style = attrs[1];
    }
    // A cell without r takes the column after the previous cell. After A1, such a cell lands in
    // column 1 (B).
    column_ = nextColumn_;
    if (!ref.empty() && !parseCellReference(ref, column_)) {
      return Fail(fmt::format("cell reference \"{}\" is not one from A1 to XFD1048576", ref));
    }
    // parseCellReference caps the column at 16383, so only a cell without r that follows XFD can
    // reach 16384.
    if (column_ >= kMaxColumns) return Fail("a row has more than 16384 cells");
    type_ = type.empty() || type == "n" ? CellType::kNumber
            : type == "s"               ? CellType::kShared
            : type == "inlineStr"       ? CellType::kInline
            : type == "b"               ? CellType::kBoolean
                                        : CellType::kText;
    style_ = 0;
    // style_ stays 0 when the s attribute is absent or not a number.
    std::from_chars(style.data(), style.data() + style.size(), style_);
    value_.clear();
    inCell_ = true;
  }

  void endCell() {
    inCell_ = false;
    nextColumn_ = column_ + 1;
    formatCell();
    // The limit counts the formatted text, which for a shared string can be much longer than the
    // stored index.
    rowBytes_ += text_.size();
    if (rowBytes_ > rowLimit_) {
      return Fail(fmt::format("a row holds more than {} bytes of text", rowLimit_));
    }
    // A repeated or earlier column overwrites that slot. A later column pads the gap with empty
    // texts: with size 1 and column 3, resize gives 3 slots and the push makes 4, leaving slots 1
    // and 2 empty.
    if (column_ < row_.size()) {
      row_[column_] = std::move(text_);
    } else {
      row_.resize(column_);
      row_.push_back(std::move(text_));
    }
    text_.clear();
  }

  // Where a value cannot be formatted the stored text is shown as it is.
  void formatCell() {
    const char* begin = value_.data();
    const char* end = begin + value_.size();
    switch (type_) {
      case CellType::kShared: {
        std::uint64_t index = 0;
        // The index must be non-empty, wholly numeric and inside the table. Otherwise the stored
        // digits are shown.
        if (std::from_chars(begin, end, index).ptr == end && !value_.empty() &&
            index < book_.sharedEnds.size()) {
          text_ = book_.sharedString(index);
        } else {
          text_ = value_;
        }
        return;
      }
      case CellType::kInline:
        text_ = value_;
        DecodeXmlEscapes(text_);
        return;
      case CellType::kBoolean:
        text_ = value_ == "1" ? "TRUE" : value_ == "0" ? "FALSE" : value_;
        return;
      case CellType::kText: text_ = value_; return;
      case CellType::kNumber: break;
    }
    double number = 0;
    if (!ParseNumber(value_, number)) {
      text_ = value_;
      return;
    }
    // A style index past the table, or one whose format is General (null), goes to FormatGeneral.
    const NumberFormat* format =
        style_ < book_.styleFormats.size() ? book_.styleFormats[style_] : nullptr;
    if (!format) {
      text_ = FormatGeneral(number, value_);
    } else if (!format->Format(number, value_, book_.date1904, text_)) {
      text_ = value_;
    }
  }

  const XlsxReader::Workbook& book_;
  const OnRow& onRow_;
  const std::uint64_t rowLimit_;
  std::vector<std::string> row_;
  std::string value_;
  std::string text_;
  std::uint64_t rowBytes_ = 0;
  std::uint64_t cells_ = 0;
  std::uint64_t column_ = 0;
  std::uint64_t nextColumn_ = 0;
  size_t style_ = 0;
  CellType type_ = CellType::kNumber;
  bool inRow_ = false;
  bool inCell_ = false;
  bool inInline_ = false;
  bool inPhonetic_ = false;
  bool collecting_ = false;
};

}  // namespace

Error XlsxReader::Workbook::load(const std::string& path) {
  int code = 0;
  // On failure libzip fills in code, which is turned into a message through a zip_error_t.
  zip.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error result = Error::Msg(fmt::format("not a zip archive: {}", zip_error_strerror(&error)));
    zip_error_fini(&error);
    return result;
  }

  // The package relationships name the workbook part; writers nearly always put it here.
  std::string workbookPath = "xl/workbook.xml";
  XlsxPart part;
  // Without _rels/.rels the default path stands. With several officeDocument relationships, the
  // last one in Id order wins, because the map is sorted by Id.
  if (FindXlsxPart(zip.get(), "_rels/.rels", part)) {
    RelationshipsSink package;
    if (Error err = StreamXlsxPart(zip.get(), part, limits.metaPartBytes, package)) return err;
    for (const auto& [id, relationship] : package.relationships) {
      if (endsWith(relationship.type, "/officeDocument")) {
        workbookPath = resolveTarget("", relationship.target);
      }
    }
  }
  XlsxPart workbookPart;
  if (!FindXlsxPart(zip.get(), workbookPath, workbookPart)) {
    return Error::Msg(fmt::format("no workbook part {}", workbookPath));
  }
  WorkbookSink workbook;
  if (Error err = StreamXlsxPart(zip.get(), workbookPart, limits.metaPartBytes, workbook)) {
    return err;
  }
  date1904 = workbook.date1904;

  const std::string folder = folderOf(workbookPath);
  // For example, "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
  const std::string relsPath = folder + "_rels/" + workbookPath.substr(folder.size()) + ".rels";
  RelationshipsSink rels;
  if (!FindXlsxPart(zip.get(), relsPath, part)) {
    return Error::Msg(fmt::format("no workbook relationships {}", relsPath));
  }
  if (Error err = StreamXlsxPart(zip.get(), part, limits.metaPartBytes, rels)) return err;

  std::uint64_t allSheetsBytes = 0;
  // Sheet indices count only worksheets, in workbook order, because other sheet types are skipped
  // below.
  for (const SheetEntry& entry : workbook.sheets) {
    const auto found = rels.relationships.find(entry.relationshipId);
    if (found == rels.relationships.end()) {
      return Error::Msg(fmt::format("sheet \"{}\" has no relationship", entry.name));
    }
    // Chart and dialog sheets hold no rows.
    if (!endsWith(found->second.type, "/worksheet")) continue;
    Sheet sheet{entry.name, {}};
    const std::string sheetPath = resolveTarget(folder, found->second.target);
    if (!FindXlsxPart(zip.get(), sheetPath, sheet.part)) {
      return Error::Msg(fmt::format("sheet \"{}\": no part {}", entry.name, sheetPath));
    }
    // The declared size is checked here so that an oversized sheet fails Open, not a later walk.
    if (sheet.part.size > limits.sheetBytes) {
      return Error::Msg(fmt::format("{}: {} bytes decompressed, more than the {} allowed",
                                    sheetPath, sheet.part.size, limits.sheetBytes));
    }
    allSheetsBytes += sheet.part.size;
    if (allSheetsBytes > limits.allSheetsBytes) {
      return Error::Msg(
          fmt::format("the sheets hold more than the {} bytes allowed", limits.allSheetsBytes));
    }
    sheets.push_back(std::move(sheet));
  }

  for (const auto& [id, relationship] : rels.relationships) {
    // Relationships whose part is absent are skipped. Without a styles part, styleFormats stays
    // empty and every number is shown as General.
    if (!FindXlsxPart(zip.get(), resolveTarget(folder, relationship.target), part)) continue;
    if (endsWith(relationship.type, "/styles")) {
      if (Error err = loadStyles(part)) return err;
    } else if (endsWith(relationship.type, "/sharedStrings")) {
      // The table is the one part held whole, and its cost is per entry as well as per byte,
      // so a table of millions of one-letter strings costs far more than its text. A string
      // matters only where a sheet's cell refers to it, and each such cell takes a score of
      // sheet bytes: a table many times the size of its sheets is mostly strings no row can
      // show. Long texts are the one honest reason for a large table, which the ratio and the
      // floor leave room for.
      const std::uint64_t sharedLimit = std::min(
          limits.sharedStringsBytes, std::max(limits.sharedStringsFloorBytes,
                                              allSheetsBytes * limits.sharedStringsPerSheetByte));
      // With the default limits, sheets of 1 MiB allow 64 MiB (the floor), and sheets of 100 MiB
      // allow the 1 GiB cap instead of 1600 MiB.
      if (part.size > sharedLimit) {
        return Error::Msg(fmt::format(
            "{}: {} bytes decompressed, more than the {} allowed for sheets of {} bytes", part.name,
            part.size, sharedLimit, allSheetsBytes));
      }
      SharedStringsSink strings;
      // The same limit bounds the bytes actually inflated, not only the declared size.
      if (Error err = StreamXlsxPart(zip.get(), part, sharedLimit, strings)) return err;
      sharedPool = std::move(strings.pool);
      sharedEnds = std::move(strings.ends);
    }
  }
  return {};
}

Error XlsxReader::Workbook::loadStyles(const XlsxPart& part) {
  StylesSink styles;
  if (Error err = StreamXlsxPart(zip.get(), part, limits.metaPartBytes, styles)) return err;
  styleFormats.reserve(styles.styleFormatIds.size());
  // NumberFormats are built once per format id and shared by every style using it. A custom numFmt
  // takes precedence over a built-in format with the same id.
  for (const int id : styles.styleFormatIds) {
    auto found = formats.find(id);
    if (found == formats.end()) {
      const auto custom = styles.formatCodes.find(id);
      const std::string_view code = custom != styles.formatCodes.end()
                                        ? std::string_view(custom->second)
                                        : BuiltinNumberFormat(id);
      found = formats.emplace(id, NumberFormat(code)).first;
    }
    // A General format is stored as null, so RowSink takes the FormatGeneral path without calling
    // Format.
    styleFormats.push_back(found->second.general() ? nullptr : &found->second);
  }
  return {};
}

XlsxReader::XlsxReader(std::unique_ptr<Workbook> workbook) : workbook_(std::move(workbook)) {}

XlsxReader::~XlsxReader() = default;

Error XlsxReader::Open(const std::string& path, std::unique_ptr<XlsxReader>& out,
                       const XlsxLimits& limits) {
  // Resetting out first keeps it empty on every failure path.
  out.reset();
  auto workbook = std::make_unique<Workbook>();
  workbook->limits = limits;
  if (Error err = workbook->load(path)) return err;
  out = std::make_unique<XlsxReader>(std::move(workbook));
  return {};
}

size_t XlsxReader::SheetCount() const { return workbook_->sheets.size(); }

Error XlsxReader::ForEachRow(size_t index,
                             const std::function<bool(const std::vector<std::string>&)>& onRow) {
  if (index >= workbook_->sheets.size()) {
    return Error::Msg(fmt::format("no sheet {}", index));
  }
  // Each walk gets a fresh sink, so no row or cell state carries over between calls.
  RowSink sink(*workbook_, onRow, workbook_->limits.rowBytes);
  return StreamXlsxPart(workbook_->zip.get(), workbook_->sheets[index].part,
                        workbook_->limits.sheetBytes, sink);
}

Error XlsxReader::Check(std::uint64_t& rows) {
  rows = 0;
  // The callback accepts every row, so only a fault ends the walk early. Each sheet gets its own
  // sink.
  const RowSink::OnRow countRow = [&rows](const std::vector<std::string>&) {
    ++rows;
    return true;
  };
  for (const Workbook::Sheet& sheet : workbook_->sheets) {
    RowSink sink(*workbook_, countRow, workbook_->limits.rowBytes);
    if (Error err =
            StreamXlsxPart(workbook_->zip.get(), sheet.part, workbook_->limits.sheetBytes, sink)) {
      return err;
    }
  }
  return {};
}

// Both counts come from one scan. The count the caller did not ask for is discarded.
Error XlsxReader::CountCells(std::uint64_t& count) {
  std::uint64_t rows = 0;
  return countTags(count, rows);
}

Error XlsxReader::CountRows(std::uint64_t& count) {
  std::uint64_t cells = 0;
  return countTags(cells, count);
}

Error XlsxReader::countTags(std::uint64_t& cells, std::uint64_t& rows) {
  // CountCellTags adds to the totals, so they are zeroed once here and then accumulate across all
  // sheets.
  cells = 0;
  rows = 0;
  for (const Workbook::Sheet& sheet : workbook_->sheets) {
    if (Error err = CountCellTags(workbook_->zip.get(), sheet.part, workbook_->limits.sheetBytes,
                                  cells, rows)) {
      return err;
    }
  }
  return {};
}

}  // namespace kavro::base
