#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "base/run_context.hpp"
#include "base/task_group.hpp"
#include "common/input/item.hpp"
#include "common/input/row_source.hpp"
#include "common/output/report_entry.hpp"

namespace kavro::common {

/// Items travel between the input stages in batches moved by value: a hand-over between two
/// threads costs microseconds, far more than reading a row, so one hand-over per row would
/// make the threads' synchronisation the whole cost of a run. A batch holds the items of up
/// to kItemBatchSize consecutive rows, in input order, and is never empty.
/// A batch may also carry log text of the reader held back to keep its place among the items
/// (InputProcessor::HoldLog); such a batch may then hold no item.
struct HeldLog {
  size_t Before = 0;  ///< index of the item of the batch the text precedes; size() for the end
  std::string Text;   ///< whole lines, as written to standard error
};
struct ItemBatch : std::vector<CustomDataInputItem> {
  using std::vector<CustomDataInputItem>::vector;
  std::vector<HeldLog> Logs;  ///< in input order
};
using ItemChannel = base::ChannelPtr<ItemBatch>;
inline constexpr size_t kItemBatchSize = 4096;

/// The command's report channel (capacity 100 batches, made and closed by the command).
using ReportChannel = base::ChannelPtr<ReportBatch>;

/// The collection type's key normalisation. It returns a part of its argument (keys are only
/// trimmed), so that no row makes a string of its own for it.
using KeyTransform = std::function<std::string_view(std::string_view)>;

/// The reader configuration of a bulk command.
struct InputProcessor {
  /// The run the reading belongs to: its console takes the notices, log lines and the bar.
  /// Must be set, and outlive the reading.
  const base::RunContext* Run = nullptr;
  KeyTransform TransformId;
  bool Silent = false;
  std::string InputFile;
  std::string MatchFieldName;
  std::string DefaultReportStatus;
  base::Duration PBRefreshRate{};
  /// Set when nothing the reader hands on can reach the service before the reading ends (a
  /// check of the input, a dry run), or once the workbook was read whole before: the reader
  /// then skips its own pass over every sheet before the first row, and a fault in any sheet
  /// still refuses the workbook as a whole ("not a valid xlsx file").
  bool WorkbookChecked = false;
  /// When set, the reader counts what it reads (and its total) on this bar rather than drawing
  /// a bar of its own: for a command that draws its own progress from it. Must outlive the run.
  base::ProgressBar* InputProgress = nullptr;
  /// False for a reading that only checks the input: the log lines (header decision, skipped
  /// rows) are the upload's own reading's to write.
  bool Logging = true;
  /// The log lines of the reading (header decision, skipped rows, the end-of-input line)
  /// travel with the items (ItemBatch::Logs, then Chunk::Log) instead of being written as
  /// read: the reader runs ahead of the uploads, and a failed chunk must not follow on
  /// standard error the lines of rows read after it. Only the upload's chunker takes them on.
  bool HoldLog = false;
  /// When set, every row read is also kept here (a workbook read before the upload).
  std::shared_ptr<RowSpool> Record;
  /// When set, the rows are read back from here instead of from InputFile, with the notices
  /// and progress of reading the workbook they came from.
  std::shared_ptr<const RowSpool> Spool;
  /// A text whose first record shows another separator or line end (DoubtfulTextLayout) is
  /// refused instead of read with a warning.
  bool RefuseDoubtfulText = false;

  /// Starts the reader task over InputFile (a workbook for a name ending in ".xlsx", text
  /// otherwise; opened by the task) and the de-duplication task in `g`, and returns at once the
  /// de-duplicated items, closed at the end of the input or on cancellation. One entry per
  /// parsed row goes to `reportChan`, as the key's id in the run's key store (ReportBatch::Ids;
  /// DefaultReportStatus, "valid" or "not_found", for a key's first row, "duplicate" after),
  /// always before the row's item is passed on. A workbook that is not valid in every sheet is
  /// refused before its first row moves on; a malformed text ends the task with an error
  /// that aborts the run (Error::Abort), naming the line.
  ItemChannel ProcessInput(base::TaskGroup& g, ReportChannel reportChan) const;

  /// The same over rows already opened (InputFile unused). While the source waits for more
  /// input (a pipe), the rows read so far move on without waiting for a full batch.
  ItemChannel ProcessInput(base::TaskGroup& g, std::unique_ptr<RowSource> rows,
                           ReportChannel reportChan) const;
};

/// Whether the input is read as a workbook: its name ends with ".xlsx" (exactly).
bool IsWorkbookName(std::string_view path);

/// What CheckInput read.
struct InputCheck {
  /// Records read after the header decision (a header line not counted).
  std::uint64_t records = 0;
  /// Of those, the rows the reader would skip with a log line.
  std::uint64_t skipped = 0;
  /// False for input that can be read only once (a pipe): it was looked up, not read.
  bool read = false;
};

/// Reads the input as the reader tasks will, without a task, a log line or a report entry, and
/// stops after `records` records (0: at the end): the file opens and reads, a workbook is
/// valid in every sheet (read whole whatever `records` says), the first record gives a header
/// and the text records parse. Returns the error the reader task would end with; a malformed
/// text record gives the reader's aborting error, as reading it would.
/// Input that can be read only once is looked up, never opened.
base::Error CheckInput(const InputProcessor& proc, std::uint64_t records, InputCheck& out);

/// Why the first record of a text file shows that the file was written for another separator
/// or line end than the comma and the line feed, so that its lines would each be read as one
/// column, or the whole file as one line: a single field holding tabs or semicolons between
/// other text, or a field holding a carriage return that no line feed follows. Empty when
/// nothing of the kind is seen.
std::string DoubtfulTextLayout(const std::vector<std::string_view>& firstRecord);

/// How to read a file, as its first record decides.
struct HeaderDecision {
  /// The column names to use.
  std::vector<std::string> header;
  /// Whether the record itself is the header line rather than a row.
  bool skip = false;
};

/// Decides from the first record how to read the file. Logs the decision on `console`; fails
/// when a multi-column record lacks the match field.
base::Error getHeader(base::Console& console, const std::vector<std::string_view>& fields,
                      std::string_view matchFieldName, HeaderDecision& out);

/// Interprets one record against the header: the key from a leading "key" column or else the
/// first match column with a non-empty transformed text; every other column into Data, raw.
base::Error parseCustomDataRow(const std::vector<std::string>& header,
                               const std::vector<std::string_view>& fields,
                               std::string_view matchFieldName, const KeyTransform& transformId,
                               CustomDataInputItem& item);

/// parseCustomDataRow with the header's decisions taken once per file instead of once per row:
/// which field gives the key, and where each column lands in the item's sorted Data.
class RowParser {
 public:
  RowParser(std::vector<std::string> header, std::string_view matchFieldName,
            KeyTransform transformId);
  /// With an `arena`, the row's Data goes into it (see ItemArena).
  base::Error Parse(const std::vector<std::string_view>& fields, CustomDataInputItem& item,
                    ItemArena* arena = nullptr) const;

 private:
  std::vector<std::string> header_;
  KeyTransform transformId_;
  bool keyColumn_ = false;           // field 0 is a leading "key" column
  std::vector<size_t> matchFields_;  // fields that may supply the key, in order
  std::vector<std::string> names_;   // Data's column names, sorted, unique
  std::vector<size_t> sourceField_;  // per name: the last field of that name
};

/// The reader configuration of one collection type in `run`: its key transform, and "kavroId"
/// as the header name of the key column.
InputProcessor NewInputProcessor(const base::RunContext& run, KeyTransform transform,
                                 std::string inputFile, std::string defaultReportStatus,
                                 bool silent, base::Duration pbRefreshRate);

}  // namespace kavro::common
