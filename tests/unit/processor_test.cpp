/*
 * Tests the reading side of the input pipeline: header detection, parsing rows into a key and item
 * data, and warnings for text that seems to use another separator or line end. It also covers
 * read-ahead checks, spooling rows for a second reading, the key store behind de-duplication and
 * the inline-or-heap key type. Most cases call one function on field views. runPipeline drives a
 * whole InputProcessor over in-memory text and reads both its item and report channels, while
 * TempFile and XlsxBuilder put real files on disk for the file and workbook paths. Errors are
 * compared by text, so their wording is part of what is checked.
 */
#include "common/input/processor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/input/row_source.hpp"
#include "common/input/seen_keys.hpp"
#include "company/company.hpp"
#include "people/people.hpp"
#include "support/run_command.hpp"
#include "support/xlsx_builder.hpp"

namespace kavro::common {
namespace {

using Views = std::vector<std::string_view>;
using Texts = std::vector<std::string>;

// A file in a fresh temporary directory, removed with it.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-input-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX of the writable buffer and creates a directory of that
    // unique name, so each TempFile has a directory of its own.
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ + "/" + name;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

TEST(InputHeader, Detection) {
  struct Case {
    Views fields;
    Texts header;
    bool skip;
    std::string error;
  };
  // A single field that is not exactly the match name is taken as a first data row, under an
  // assumed header of just the match name. Two or more fields with no match are refused, and the
  // header is left empty. The comparison is byte-exact, so a leading space or a UTF-8 byte-order
  // mark turns the row into data.
  const std::vector<Case> cases = {
      {{"kavroId"}, {"kavroId"}, true, ""},
      {{"RSSMRA80A01H501U"}, {"kavroId"}, false, ""},
      {{" kavroId"}, {"kavroId"}, false, ""},  // compared untrimmed
      {{"\xEF\xBB\xBFkavroId"}, {"kavroId"}, false, ""},
      {{"name", "kavroId"}, {"name", "kavroId"}, true, ""},
      {{"key", "kavroId", "x"}, {"key", "kavroId", "x"}, true, ""},
      {{"a", "b"},
       {},
       false,
       "Invalid file: we could not find a match field \"kavroId\" in the header (a,b)"},
      {{}, {}, false, "Invalid file: we could not find a match field \"kavroId\" in the header ()"},
  };
  for (const Case& c : cases) {
    // Starts from stale values, so the test shows that getHeader overwrites both fields, even when
    // it fails.
    HeaderDecision decided{{"stale"}, true};
    base::CapturedConsole console;
    base::Error err = getHeader(console, c.fields, "kavroId", decided);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(decided.header, c.header);
    EXPECT_EQ(decided.skip, c.skip);
  }
}

TEST(InputRow, Parsing) {
  const KeyTransform trim = company::kCollectionType.transformKey;
  struct Case {
    Texts header;
    Views fields;
    std::string key;
    ItemData data;
    std::string error;
  };
  // The key is the trimmed match cell, while Data keeps the cell raw. A column named "key"
  // supplies the key and is kept out of Data, and when it is empty the key falls back to the match
  // cell, as in {"", "M"} giving "M". A no-break space trims to nothing and fails the row. A row
  // whose field count differs from the header is refused, with the row joined by commas.
  const std::vector<Case> cases = {
      {{"kavroId"}, {"  ABC\t"}, "ABC", {{"kavroId", "  ABC\t"}}, ""},
      {{"name", "kavroId"}, {"alpha", " ABC"}, "ABC", {{"name", "alpha"}, {"kavroId", " ABC"}}, ""},
      {{"key", "kavroId", "x"}, {" K ", "M", "1"}, "K", {{"kavroId", "M"}, {"x", "1"}}, ""},
      // An empty match cell leaves the key to a later column of the same name, which also
      // replaces the earlier value.
      {{"kavroId", "kavroId"}, {" ", "B"}, "B", {{"kavroId", "B"}}, ""},
      {{"kavroId", "n"}, {"\xC2\xA0", "x"}, "", {}, "didn't find key or match field in row"},
      {{"key", "kavroId"}, {"", "M"}, "M", {{"kavroId", "M"}}, ""},
      {{"kavroId", "n"},
       {"A", "b", "c"},
       "",
       {},
       "Parsing row:A,b,c, wrong number of columns. Make sure your file is a tab separated csv, "
       "and has an header row if you are importing custom data"},
  };
  for (const Case& c : cases) {
    CustomDataInputItem item;
    base::Error err = parseCustomDataRow(c.header, c.fields, "kavroId", trim, item);
    EXPECT_EQ(err.text(), c.error);
    // Item contents are compared only when parsing succeeded.
    if (!err) {
      EXPECT_EQ(item.Key, c.key);
      EXPECT_EQ(item.Data, c.data);
    }
  }
}

// Regression: a workbook of wide rows put every skipped row whole into the log, hundreds of
// megabytes of it.
TEST(InputRow, SkippedRowLogLineKeepsTheRowShort) {
  const std::string tail =
      ", wrong number of columns. Make sure your file is a tab separated csv, and has an header "
      "row if you are importing custom data";
  const std::string wide(150, 'a');
  const std::string accents = std::string(199, 'b') + "\xC3\xA9" + "cd";  // byte 200 splits the é
  struct Case {
    Views fields;
    std::string shown;
  };
  // Rows are shown up to 200 bytes. 100 + 1 + 99 is exactly 200 and is shown whole. Three 150-byte
  // fields make 452 bytes, of which 150 + 1 + 49 are shown and 252 are counted. With the accented
  // row, byte 200 would split é, so the cut falls at 199 and 205 − 199 = 6 bytes are counted.
  const std::vector<Case> cases = {
      {{std::string_view(wide).substr(0, 100), std::string_view(wide).substr(0, 99)},
       std::string(100, 'a') + "," + std::string(99, 'a')},  // 200 bytes: whole
      {{wide, wide, wide}, wide + "," + std::string(49, 'a') + "... (252 more bytes)"},
      {{accents, "x"}, std::string(199, 'b') + "... (6 more bytes)"},
  };
  for (const Case& c : cases) {
    CustomDataInputItem item;
    // The five-column header makes every case a wrong column count, whatever the row's width.
    base::Error err = parseCustomDataRow({"kavroId", "n", "m", "o", "p"}, c.fields, "kavroId",
                                         company::kCollectionType.transformKey, item);
    EXPECT_EQ(err.text(), "Parsing row:" + c.shown + tail);
  }
}

TEST(InputLayout, NamesAFileMeantForAnotherSeparatorOrLineEnd) {
  struct Case {
    Views firstRecord;
    std::string named;  // a part of the reason, empty when nothing is off
  };
  // Tabs or semicolons with no comma, and a carriage return not followed by a line feed, are
  // named. With both tabs and semicolons present, the reason names the semicolon. A record that
  // already has several fields, or an empty record, raises nothing.
  const std::vector<Case> cases = {
      {{"kavroId\tname\tcity"}, "holds tabs and no comma: this looks like a tab-separated"},
      {{"kavroId;name;city"}, "holds semicolons and no comma: this looks like a semicolon-sep"},
      {{"RSSMRA80A01H501U\tx;y;z"}, "semicolon-separated"},
      {{"kavroId\rA1\rA2"}, "carriage return alone"},
      {{"kavroId", "name\rA1", "x"}, "carriage return alone"},
      {{"kavroId"}, ""},
      {{"\tRSSMRA80A01H501U \t"}, ""},    // blanks around a lone key are trimmed, not separators
      {{"name;surname", "kavroId"}, ""},  // commas separate columns: a semicolon is data
      {{}, ""},
  };
  for (const Case& c : cases) {
    const std::string reason = DoubtfulTextLayout(c.firstRecord);
    if (c.named.empty()) {
      EXPECT_EQ(reason, "") << c.firstRecord.size();
    } else {
      EXPECT_NE(reason.find(c.named), std::string::npos) << reason;
    }
  }
}

// The reader warns once and reads on; a check that refuses such a file (the dry run) fails
// with the same reason; a workbook's cells are not a separator's business.
TEST(InputLayout, WarnsOnceWhenReadRefusedWhenChecked) {
  TempFile tabs("tabs.csv", "kavroId\tname\nA1\tx\nA2\ty\n");
  kavro::testing::TestRun captured;
  InputProcessor proc = NewInputProcessor(captured.context, company::kCollectionType.transformKey,
                                          tabs.path(), "valid", true, base::Duration::zero());
  base::TaskGroup g;
  auto reports = base::MakeChannel<ReportBatch>(100);
  ItemChannel items = proc.ProcessInput(g, reports);
  ItemBatch batch;
  size_t rows = 0;
  while (items->Recv(batch)) rows += batch.size();
  EXPECT_FALSE(g.Wait());
  const std::string log = captured.console.err();
  // Three rows are expected, because the line "kavroId\tname" is one field that is not exactly the
  // match name, so it is read as data too. The processor was made silent, yet the warning is still
  // written.
  EXPECT_EQ(rows, 3u);
  const std::string warning = "WARNING: " + tabs.path() + ": the first line holds tabs";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  // Searching again from just past the first match checks that the warning appears once, though
  // every line holds tabs.
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;

  InputCheck check;
  EXPECT_FALSE(CheckInput(proc, 0, check));
  proc.RefuseDoubtfulText = true;
  base::Error refused = CheckInput(proc, 0, check);
  // rfind with position 0 matches only at the start, so this checks that the refusal begins with
  // the path and the same reason.
  EXPECT_EQ(refused.text().rfind(tabs.path() + ": the first line holds tabs", 0), 0u)
      << refused.text();

  kavro::test::TempDir dir;
  kavro::test::XlsxBuilder book;
  book.sheets = {"<row><c t=\"inlineStr\"><is><t>kavroId\tname</t></is></c></row>"};
  book.Write(dir.Path("book.xlsx"));
  proc.InputFile = dir.Path("book.xlsx");
  // A tab inside a workbook cell is not flagged, even with refusal switched on.
  EXPECT_FALSE(CheckInput(proc, 0, check));
}

TEST(InputItemData, SortedUniqueColumnsInOneBlock) {
  // Columns are kept sorted by name. A later duplicate name replaces the earlier value ("a" ends
  // as "one"). An empty value is found as "", and an unknown name gives no value. A copy changes
  // independently of its source.
  ItemData data{{"b", "2"}, {"a", "1"}, {"c", ""}, {"a", "one"}};
  std::vector<std::string> seen;
  for (const auto& [name, value] : data)
    seen.push_back(std::string(name) + "=" + std::string(value));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=one", "b=2", "c="}));
  EXPECT_EQ(data.Find("b"), "2");
  EXPECT_EQ(data.Find("c"), "");
  EXPECT_FALSE(data.Find("d").has_value());
  ItemData copy = data;
  EXPECT_EQ(copy, data);
  copy.Set("b", "changed");
  EXPECT_EQ(data.Find("b"), "2");
  EXPECT_FALSE(copy == data);
  EXPECT_TRUE(ItemData().empty());
  EXPECT_FALSE(ItemData().Find("a").has_value());
}

// Rows built into an arena share its blocks and must outlive both the arena and the parser,
// whatever their size: small rows packed together, a large one in a block of its own.
TEST(InputItemData, ArenaRowsOutliveTheArena) {
  // 3000 rounds of four rows make 12000 items across several arena blocks, including a 40000-byte
  // field. The parser and the arena go out of scope before any item is checked.
  const std::string large(40'000, 'L');
  const Views sizes[] = {{"K1", "a"}, {"K2", large}, {"K3", "say \"hi\""}, {"K4", ""}};
  std::vector<CustomDataInputItem> items;
  {
    RowParser parser({"kavroId", "note"}, "kavroId", company::kCollectionType.transformKey);
    ItemArena arena;
    for (int round = 0; round < 3000; ++round) {  // several arena blocks
      for (const Views& fields : sizes) {
        CustomDataInputItem item;
        ASSERT_TRUE(parser.Parse(fields, item, &arena).ok());
        items.push_back(std::move(item));
      }
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const Views& fields = sizes[i % 4];
    const ItemData want{{"kavroId", fields[0]}, {"note", fields[1]}};
    ASSERT_EQ(items[i].Data, want) << i;
    // The expected size counts the key field twice and the note field once.
    ASSERT_EQ(items[i].sizeInBytes(), sizeOfAField(fields[0]) * 2 + sizeOfAField(fields[1])) << i;
    ASSERT_EQ(items[i].headerSize(), 4 + 8 + 5) << i;
  }
}

TEST(InputKeyTransform, TrimsUnicodeWhiteSpaceOnly) {
  // Trimming strips tab, vertical tab, form feed, CR, LF, space, U+0085, U+00A0 and U+3000 from
  // both ends. It keeps the inner space and does not strip a leading byte-order mark.
  EXPECT_EQ(people::kCollectionType.transformKey("\t\v\f\r\n \xC2\x85\xC2\xA0"
                                                 "A B\xE3\x80\x80"),
            "A B");
  EXPECT_EQ(people::kCollectionType.transformKey("\xEF\xBB\xBF"
                                                 "A"),
            "\xEF\xBB\xBF"
            "A");
  EXPECT_EQ(company::kCollectionType.transformKey(" x "), "x");
}

// Holds the report entries, the items in arrival order and the group error from one runPipeline
// call.
struct PipelineRun {
  std::vector<ReportEntry> reports;
  std::vector<CustomDataInputItem> items;
  base::Error err;
};

// Runs reader and de-duplication over the text `content`. With fewer than 100 rows the report
// channel never fills, so one thread can read both channels and check on the way that every
// item's report entry was queued before the item arrived; larger inputs get a concurrent report
// reader.
PipelineRun runPipeline(const std::string& content, bool checkOrder = true) {
  kavro::testing::TestRun captured;
  InputProcessor proc =
      NewInputProcessor(captured.context, people::kCollectionType.transformKey, "", "not_found",
                        /*silent=*/true, base::Duration::zero());
  PipelineRun run;
  base::TaskGroup g;
  auto reports = base::MakeChannel<ReportBatch>(100);
  std::vector<ReportEntry> drained;
  std::jthread drainer;
  if (!checkOrder) {
    drainer = std::jthread([&] {
      ReportBatch entries;
      while (reports->Recv(entries)) {
        std::vector<ReportEntry> named = entries.Entries();
        drained.insert(drained.end(), named.begin(), named.end());
      }
    });
  }
  ItemChannel items = proc.ProcessInput(
      g, TextRows(std::make_unique<base::StringSource>(content), content.size()), reports);
  ItemBatch batch;
  std::vector<ReportEntry> queued;  // received from the report channel, not yet matched
  size_t matched = 0;
  while (items->Recv(batch)) {
    for (CustomDataInputItem& item : batch) {
      bool seen = false;
      // Scans the entries not yet matched for a not_found entry with this item's key, receiving
      // another batch only when none is found. matched only moves forward, so each item must
      // follow its own entry, and a closed channel ends the search unmatched.
      while (checkOrder && !seen) {
        for (; matched < queued.size() && !seen; ++matched) {
          seen = queued[matched].Key == item.Key && queued[matched].Status == "not_found";
        }
        ReportBatch entries;
        if (!seen && !reports->Recv(entries)) break;  // already queued: never waits
        std::vector<ReportEntry> named = entries.Entries();
        queued.insert(queued.end(), named.begin(), named.end());
      }
      if (checkOrder) {
        EXPECT_TRUE(seen) << "no report entry before item " << item.Key;
      }
      run.items.push_back(std::move(item));
    }
  }
  run.err = g.Wait();
  // The report channel is closed here, after the group has finished, which ends the drainer's Recv
  // loop. Batches still buffered are read below.
  reports->Close();
  if (drainer.joinable()) drainer.join();
  run.reports = std::move(queued);
  run.reports.insert(run.reports.end(), drained.begin(), drained.end());
  ReportBatch entries;
  while (reports->Recv(entries)) {
    std::vector<ReportEntry> named = entries.Entries();
    run.reports.insert(run.reports.end(), named.begin(), named.end());
  }
  return run;
}

std::vector<std::string> keysOf(const std::vector<CustomDataInputItem>& items) {
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item.Key.str());
  return keys;
}

TEST(PipelineInput, DeduplicatesInOrderAndReportsEveryRow) {
  // The empty line gives neither an item nor a report entry. "A  " and "  B" trim to keys already
  // seen, so six non-empty lines give six entries but only three items, in order of first
  // appearance.
  PipelineRun run = runPipeline("A\n\nB\nA  \nC\n  B\nA\n");
  ASSERT_TRUE(run.err.ok()) << run.err.text();
  EXPECT_EQ(keysOf(run.items), (std::vector<std::string>{"A", "B", "C"}));
  std::vector<std::string> statuses;
  for (const ReportEntry& e : run.reports) statuses.push_back(e.Key + ":" + e.Status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"A:not_found", "B:not_found", "A:duplicate",
                                                "C:not_found", "B:duplicate", "A:duplicate"}));
  // The first row of a perimeter file is data; Data keeps the raw line.
  EXPECT_EQ(run.items[0].Data, (ItemData{{"kavroId", "A"}}));
}

TEST(PipelineInput, ManyRowsCrossBatchBorders) {
  std::string content = "name,kavroId\n";
  // Keys are K(i mod 6300), so rows 6300 to 8999 repeat K0 to K2699. That gives 6300 items and
  // 9000 entries, the first duplicate being entry 6300. The header line gets no entry.
  for (int i = 0; i < 9000; ++i) {
    content += 'n';
    content += std::to_string(i);
    content += ",K";
    content += std::to_string(i % 6300);
    content += '\n';
  }
  PipelineRun run = runPipeline(content, /*checkOrder=*/false);
  ASSERT_TRUE(run.err.ok());
  ASSERT_EQ(run.items.size(), 6300u);
  EXPECT_EQ(run.items[6299].Key, "K6299");
  EXPECT_EQ(run.reports.size(), 9000u);
  EXPECT_EQ(run.reports[6300].Status, "duplicate");
}

TEST(PipelineInput, HeaderOnlyBomAndBadHeader) {
  // A file holding only its header yields neither items nor report entries and ends without error.
  PipelineRun headerOnly = runPipeline("kavroId\n");
  EXPECT_TRUE(headerOnly.err.ok());
  EXPECT_TRUE(headerOnly.items.empty());
  EXPECT_TRUE(headerOnly.reports.empty());

  // A byte-order mark from a spreadsheet export does not hide the header line.
  PipelineRun bom = runPipeline("\xEF\xBB\xBFkavroId,name\nX,n\n");
  ASSERT_TRUE(bom.err.ok());
  ASSERT_EQ(keysOf(bom.items), std::vector<std::string>{"X"});

  PipelineRun bad = runPipeline("a,b\n1,2\n");
  EXPECT_EQ(bad.err.text(),
            "Invalid file: we could not find a match field \"kavroId\" in the header (a,b)");
  EXPECT_TRUE(bad.items.empty());

  // The lines hold no comma, so each is one field. "kavroId\tname" is not the match name, so both
  // lines become keys, tabs included.
  PipelineRun tabs = runPipeline("kavroId\tname\nA\tb\n");
  EXPECT_EQ(keysOf(tabs.items), (std::vector<std::string>{"kavroId\tname", "A\tb"}));
}

TEST(PipelineInput, MissingFileAndWorkbookErrors) {
  kavro::testing::TestRun captured;
  InputProcessor proc =
      NewInputProcessor(captured.context, company::kCollectionType.transformKey,
                        "/nonexistent/in.csv", "valid", true, base::Duration::zero());
  base::TaskGroup g;
  auto reports = base::MakeChannel<ReportBatch>(100);
  ItemChannel items = proc.ProcessInput(g, reports);
  ItemBatch batch;
  // The item channel closes with no item, and the open failure is the group's error.
  EXPECT_FALSE(items->Recv(batch));
  EXPECT_EQ(g.Wait().text(), "open /nonexistent/in.csv: no such file or directory");

  TempFile notABook("book.xlsx", "not a zip");
  // A file named .xlsx is read as a workbook, so content that is not one fails with the workbook
  // error.
  proc.InputFile = notABook.path();
  base::TaskGroup g2;
  items = proc.ProcessInput(g2, reports);
  EXPECT_FALSE(items->Recv(batch));
  EXPECT_EQ(g2.Wait().text(), "ERROR " + notABook.path() + " is not a valid xlsx file.");
}

// Regression: a fault in a later sheet came after the rows of the earlier ones had moved on.
TEST(PipelineInput, WorkbookInvalidInALaterSheetGivesNoRow) {
  kavro::test::TempDir dir;
  const std::string path = dir.Path("book.xlsx");
  kavro::test::XlsxBuilder book;
  // The second sheet closes <v> with </c>, so it is not well-formed. The test expects no item and
  // no report entry even from the first, valid sheet.
  book.sheets = {"<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>K1</t></is></c></row>",
                 "<row r=\"1\"><c r=\"A1\"><v>1</c></row>"};
  book.Write(path);
  for (bool silent : {true, false}) {
    kavro::testing::TestRun captured;
    InputProcessor proc = NewInputProcessor(captured.context, company::kCollectionType.transformKey,
                                            path, "valid", silent, base::Duration::zero());
    base::TaskGroup g;
    auto reports = base::MakeChannel<ReportBatch>(100);
    ItemChannel items = proc.ProcessInput(g, reports);
    ItemBatch batch;
    EXPECT_FALSE(items->Recv(batch)) << silent;
    EXPECT_EQ(g.Wait().text(), "ERROR " + path + " is not a valid xlsx file.");
    reports->Close();
    ReportBatch entries;
    EXPECT_FALSE(reports->Recv(entries)) << silent;
  }
}

TEST(InputCheck, ReadsAheadWithoutLoggingOrTakingAPipe) {
  struct Case {
    std::string name;
    std::string content;
    std::uint64_t records;
    std::uint64_t read, skipped;
    std::string error;
  };
  // A records value of 0 reads every row: all.csv reads 3 rows, of which the one with an empty key
  // is counted as skipped. A value of 2 stops first.csv after 2 rows. A bad header or a bad
  // workbook fails the check, and in every case nothing is written to the console.
  const std::vector<Case> cases = {
      {"all.csv", "name,kavroId\na,K1\nb,\nc,K3\n", 0, 3, 1, ""},
      {"first.csv", "K1\nK2\nK3\n", 2, 2, 0, ""},
      {"header.csv", "a,b\n1,2\n", 0, 0, 0, "Invalid file: we could not find a match field"},
      {"book.xlsx", "not a zip", 0, 0, 0, " is not a valid xlsx file."},
  };
  for (const Case& c : cases) {
    TempFile file(c.name, c.content);
    InputCheck check;
    kavro::testing::TestRun captured;
    base::Error err =
        CheckInput(NewInputProcessor(captured.context, company::kCollectionType.transformKey,
                                     file.path(), "valid", true, base::Duration::zero()),
                   c.records, check);
    EXPECT_EQ(captured.console.err(), "") << c.name;
    EXPECT_EQ(err.ok(), c.error.empty()) << c.name << ": " << err.text();
    EXPECT_NE(err.text().find(c.error), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(check.records, c.read) << c.name;
    EXPECT_EQ(check.skipped, c.skipped) << c.name;
  }
  kavro::test::TempDir dir;
  const std::string fifo = dir.Path("rows.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  InputCheck check;
  kavro::testing::TestRun captured;
  // A FIFO is not read ahead: the check ends without error and check.read stays false, so the
  // pipe's contents are left for the run itself.
  EXPECT_FALSE(CheckInput(NewInputProcessor(captured.context, company::kCollectionType.transformKey,
                                            fifo, "valid", true, base::Duration::zero()),
                          0, check));
  EXPECT_FALSE(check.read);
}

// Rows kept by one reading come back to the next exactly: cell counts, empty cells, cells larger
// than the spool's buffer, rows across its flushes; and a sink that stops stops both.
TEST(RowSpool, GivesBackTheRowsItKept) {
  // The rows cover one, two and three cells, empty cells, a quoted-looking cell with a newline, a
  // 200000-byte cell and 5000 short rows.
  std::vector<Texts> rows = {{"kavroId", "note"}, {"K1"}, {"", "", ""}, {"K2", "a,\"b\"\n"}};
  rows.push_back({"K3", std::string(200'000, 'x')});
  for (int i = 0; i < 5000; ++i) {
    std::string key = "K";  // appended: g++ 12 warns wrongly about "K" + std::to_string(i)
    rows.push_back({key += std::to_string(i), "row"});
  }

  struct Rows : RowSource {
    const std::vector<Texts>& rows;
    explicit Rows(const std::vector<Texts>& r) : rows(r) {}
    base::ProgressBar::Unit Unit() const override { return base::ProgressBar::Unit::kRows; }
    std::uint64_t Total() const override { return rows.size(); }
    base::Error ForEachRow(RowSink& sink) override {
      for (const Texts& row : rows) {
        // The source stops as soon as the sink returns false, and stopping is not an error.
        if (!sink.Row(Views(row.begin(), row.end()))) return {};
      }
      return {};
    }
  };
  struct Collect : RowSink {
    std::vector<Texts> rows;
    std::uint64_t advanced = 0;
    std::size_t stopAfter = SIZE_MAX;
    bool Row(const Views& fields) override {
      rows.emplace_back(fields.begin(), fields.end());
      // Returns false once stopAfter rows are held, which ends the source's loop.
      return rows.size() < stopAfter;
    }
    void Advance(std::uint64_t n) override { advanced += n; }
  };

  std::shared_ptr<RowSpool> spool;
  ASSERT_FALSE(RowSpool::Create("/tmp", spool));
  Collect first;
  // Recording passes each row to the sink and keeps a copy in the spool. Finish completes the
  // recording before the spool is read back or counted.
  ASSERT_FALSE(RowSpool::Recording(spool, std::make_unique<Rows>(rows))->ForEachRow(first));
  ASSERT_FALSE(spool->Finish());
  EXPECT_EQ(first.rows, rows);
  EXPECT_EQ(spool->rows(), rows.size());

  std::unique_ptr<RowSource> again;
  // Each Open gives a fresh source over the kept rows. In this replay the Advance calls add up to
  // the row count.
  ASSERT_FALSE(spool->Open(again));
  EXPECT_EQ(again->Total(), rows.size());
  Collect second;
  ASSERT_FALSE(again->ForEachRow(second));
  EXPECT_EQ(second.rows, rows);
  EXPECT_EQ(second.advanced, rows.size());

  Collect stopped;
  stopped.stopAfter = 3;
  ASSERT_FALSE(spool->Open(again));
  // A sink that stops after 3 rows ends the replayed reading there, without error.
  ASSERT_FALSE(again->ForEachRow(stopped));
  EXPECT_EQ(stopped.rows.size(), 3u);
}

// Text that cannot be read on ends the run with a fatal line naming the place.
TEST(PipelineInput, MalformedTextAbortsAndNamesTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"kavroId,n\nA,1\nB,2,3\n", "record on line 3: wrong number of fields"},
      {"kavroId\nA\"B\n", "parse error on line 2, column 2: bare \" in non-quoted-field"},
  };
  for (const auto& [content, error] : cases) {
    PipelineRun run = runPipeline(content);
    // Both cases must end the run with an aborting error, not a plain one, and the text must name
    // the line.
    EXPECT_TRUE(run.err.aborts()) << error;
    EXPECT_NE(run.err.text().find(error), std::string::npos) << run.err.text();
  }
}

TEST(KeyStore, RemembersEveryKeyExactly) {
  KeyStore seen;
  auto key = [](int i) {
    std::string text = "key-";
    return text += std::to_string(i);
  };
  for (int i = 0; i < 50'000; ++i) ASSERT_TRUE(seen.Insert(key(i)));
  // Re-inserting each of the 50000 keys reports it as already present.
  for (int i = 0; i < 50'000; ++i) ASSERT_FALSE(seen.Insert(key(i)));
  EXPECT_TRUE(seen.Insert(""));
  EXPECT_FALSE(seen.Insert(""));
  // Lengths that need two length bytes, and one longer than a key block.
  const std::string medium(200, 'm');
  const std::string huge(3 << 20, 'h');
  EXPECT_TRUE(seen.Insert(medium));
  EXPECT_TRUE(seen.Insert(huge));
  EXPECT_TRUE(seen.Insert("after"));
  EXPECT_FALSE(seen.Insert(medium));
  EXPECT_FALSE(seen.Insert(huge));
  EXPECT_TRUE(seen.Insert(huge.substr(1)));
  EXPECT_FALSE(seen.Insert("after"));
  // The 5 keys beyond the 50000 are "", medium, huge, "after" and huge without its first byte,
  // which differs from huge and is new.
  EXPECT_EQ(seen.size(), 50'000u + 5);
  // Ids are given in order of first insertion and lead back to the key.
  std::uint32_t id = 0;
  // Ids follow first insertion: key(i) has id i, "" has 50000, medium 50001, huge 50002 and
  // "after" 50003. This Insert takes a precomputed hash, returns false for a key already present
  // and still reports its id.
  EXPECT_FALSE(seen.Insert(key(123), KeyStore::Hash(key(123)), id));
  EXPECT_EQ(id, 123u);
  EXPECT_EQ(seen.Find(huge), 50'002u);
  EXPECT_TRUE(seen.KeyOf(50'002) == huge);
  EXPECT_EQ(seen.KeyOf(50'000), "");
  EXPECT_EQ(seen.KeyOf(50'003), "after");
  EXPECT_EQ(seen.Find("never"), KeyStore::kNoId);
}

// Keys up to 24 bytes live in place and longer ones on the heap: copies, moves and
// reassignments across that border keep the bytes and leave a moved-from key empty.
TEST(InputItemKey, KeepsItsBytesAcrossCopiesAndMoves) {
  // Lengths 23, 24 and 25 sit around the 24-byte border, so both storage kinds are covered.
  for (size_t length : {0, 1, 23, 24, 25, 64}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    ItemKey key(text);
    const ItemKey copy = key;
    EXPECT_EQ(copy, text) << length;
    ItemKey moved = std::move(key);
    EXPECT_EQ(moved, text) << length;
    EXPECT_TRUE(key.empty()) << length;  // NOLINT(bugprone-use-after-move)
    // Assigning over a short and a long target covers copy and move assignment between both
    // storage kinds.
    for (const char* other : {"short", "a key well over twenty-four bytes long"}) {
      ItemKey target(other);
      target = moved;
      EXPECT_EQ(target, text) << length << " over " << other;
      ItemKey source(other);
      target = std::move(source);
      EXPECT_EQ(target, other) << length;
    }
  }
}

}  // namespace
}  // namespace kavro::common
