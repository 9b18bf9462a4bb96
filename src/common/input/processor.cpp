#include "common/input/processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/byte_source.hpp"
#include "base/console.hpp"
#include "base/log.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "base/xlsx/reader.hpp"
#include "common/input/seen_keys.hpp"

namespace kavro::common {
namespace {

constexpr std::string_view kKeyColumn = "key";
constexpr size_t kRowTextBytes = 200;

std::string joinFields(const std::vector<std::string_view>& fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ',';
    text += fields[i];
  }
  return text;
}

// The fields joined by commas, cut after kRowTextBytes with the count of what was left out: a
// workbook thousands of columns wide would otherwise put whole rows into the log, one line per
// skipped row. The cut never splits a UTF-8 sequence.
std::string rowText(const std::vector<std::string_view>& fields) {
  std::string text;
  std::uint64_t total = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const size_t separator = i > 0 ? 1 : 0;
    total += separator + fields[i].size();
    if (text.size() > kRowTextBytes) continue;
    if (separator != 0) text += ',';
    text.append(fields[i].substr(0, kRowTextBytes + 4 - std::min(text.size(), kRowTextBytes)));
  }
  if (total <= kRowTextBytes) return text;
  size_t cut = kRowTextBytes;
  // Back up over continuation bytes to the start of the sequence the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + fmt::format("... ({} more bytes)", total - cut);
}

// Held log text a batch gathers before it moves on without waiting to be full: rows the
// reader skips add no item, and their lines must not pile up behind a batch that never fills.
constexpr size_t kBatchHeldLogBytes = 1 << 20;

// Writes held log text at once: for text whose items will never be sent (the run is ending).
void writeHeld(base::Console& console, const std::vector<HeldLog>& logs) {
  for (const HeldLog& log : logs) console.Err(log.Text);
}

// Sends `batch`; when the send is cancelled, its held log text is written at once rather than
// lost: the lines of rows read before a failure are still the run's log.
bool sendBatch(base::Console& console, const ItemChannel& out, ItemBatch batch,
               std::stop_token stop) {
  if (batch.Logs.empty()) return out->Send(std::move(batch), stop);
  std::vector<HeldLog> logs = batch.Logs;
  if (out->Send(std::move(batch), stop)) return true;
  writeHeld(console, logs);
  return false;
}

// Gathers a reader's items into batches and hands full ones on; false once cancelled.
class BatchSender {
 public:
  BatchSender(base::Console& console, ItemChannel out, std::stop_token stop)
      : console_(console), out_(std::move(out)), stop_(stop) {
    batch_.reserve(kItemBatchSize);
  }
  ~BatchSender() { writeHeld(console_, batch_.Logs); }
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  bool Add(CustomDataInputItem item) {
    batch_.push_back(std::move(item));
    return batch_.size() < kItemBatchSize || Flush();
  }
  // Log text that precedes the next item added.
  bool Hold(std::string text) {
    if (text.empty()) return true;
    heldBytes_ += text.size();
    if (!batch_.Logs.empty() && batch_.Logs.back().Before == batch_.size()) {
      batch_.Logs.back().Text += text;
    } else {
      batch_.Logs.push_back(HeldLog{batch_.size(), std::move(text)});
    }
    return heldBytes_ < kBatchHeldLogBytes || Flush();
  }
  bool Flush() {
    if (batch_.empty() && batch_.Logs.empty()) return true;
    const bool sent = sendBatch(console_, out_, std::move(batch_), stop_);
    batch_ = ItemBatch();
    heldBytes_ = 0;
    if (!sent) return false;
    batch_.reserve(kItemBatchSize);
    return true;
  }

 private:
  base::Console& console_;
  ItemChannel out_;
  std::stop_token stop_;
  ItemBatch batch_;  // what it holds when the reading ends early is written on destruction
  size_t heldBytes_ = 0;
};

}  // namespace

namespace {

// The header decision without its log line, which `notice` receives instead: a check of the
// input takes the decision too, and only the reader's own reading may log it.
base::Error decideHeader(const std::vector<std::string_view>& fields,
                         std::string_view matchFieldName, HeaderDecision& out,
                         std::string& notice) {
  out = HeaderDecision{};
  if (fields.size() == 1) {
    if (fields[0] == matchFieldName) {
      notice = "Found header with one column, uploading as perimeter";
      out.header.emplace_back(fields[0]);
      out.skip = true;
    } else {
      notice = "No header line found, uploading as perimeter";
      out.header.emplace_back(matchFieldName);
    }
    return {};
  }
  for (std::string_view field : fields) {
    if (field != matchFieldName) continue;
    notice = "Found header with match field " + base::Quote(matchFieldName) +
             " and additional data, uploading as custom data";
    out.header.assign(fields.begin(), fields.end());
    out.skip = true;
    return {};
  }
  return base::Error::Msg("Invalid file: we could not find a match field " +
                          base::Quote(matchFieldName) + " in the header (" + joinFields(fields) +
                          ")");
}

bool isXlsxName(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".xlsx";
}

size_t countOf(std::string_view text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

// Follows the reading of one file record by record, as the reader tasks and the check do:
// the header from the first record, then each row parsed against it.
class RecordWalk {
 public:
  // With `held`, log lines are appended there instead of written.
  RecordWalk(const InputProcessor& proc, bool logging, std::string* held = nullptr)
      : proc_(proc), logging_(logging), text_(!isXlsxName(proc.InputFile)), held_(held) {}

  enum class Step { kHeader, kRow, kSkipped };

  // A failed header decision is the error; a row that does not parse is logged (when logging)
  // and skipped.
  base::Error Next(const std::vector<std::string_view>& fields, CustomDataInputItem& item,
                   ItemArena* arena, Step& step) {
    if (!parser_) {
      if (base::Error err = judgeLayout(fields)) return err;
      HeaderDecision decided;
      std::string notice;
      if (base::Error err = decideHeader(fields, proc_.MatchFieldName, decided, notice)) {
        return err;
      }
      log(notice);
      parser_.emplace(std::move(decided.header), proc_.MatchFieldName, proc_.TransformId);
      step = Step::kHeader;
      if (decided.skip) return {};
    }
    if (base::Error err = parser_->Parse(fields, item, arena)) {
      log(err.text());
      step = Step::kSkipped;
      return {};
    }
    step = Step::kRow;
    return {};
  }

 private:
  // A file surely written for another separator or line end is named once, before the
  // header decision that it would otherwise pass unnoticed.
  base::Error judgeLayout(const std::vector<std::string_view>& fields) const {
    if (!text_) return {};
    const std::string doubt = DoubtfulTextLayout(fields);
    if (doubt.empty()) return {};
    if (proc_.RefuseDoubtfulText) return base::Error::Msg(proc_.InputFile + ": " + doubt);
    log("WARNING: " + proc_.InputFile + ": " + doubt);
    return {};
  }

  void log(std::string_view message) const {
    if (!logging_) return;
    if (held_ != nullptr) {
      *held_ += base::LogLine(message);
    } else {
      base::Log(proc_.Run->console, message);
    }
  }

  const InputProcessor& proc_;
  bool logging_;
  bool text_;
  std::string* held_;
  std::optional<RowParser> parser_;
};

base::Error notAWorkbook(const std::string& path) {
  return base::Error::Msg("ERROR " + path + " is not a valid xlsx file.");
}

}  // namespace

bool IsWorkbookName(std::string_view path) { return isXlsxName(path); }

std::string DoubtfulTextLayout(const std::vector<std::string_view>& firstRecord) {
  for (std::string_view field : firstRecord) {
    if (field.find('\r') == std::string_view::npos) continue;
    return "its lines end with a carriage return alone (CR, as in old Mac files), which does not "
           "end a line here, so the whole file would be read as one line. Save it with LF or "
           "CRLF line ends";
  }
  if (firstRecord.size() != 1) return {};
  // Blanks and tabs around a lone key are the key transform's to drop, not a separator.
  const std::string_view field = firstRecord[0];
  const size_t first = field.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::string_view inner = field.substr(first, field.find_last_not_of(" \t") + 1 - first);
  const size_t tabs = countOf(inner, '\t');
  const size_t semicolons = countOf(inner, ';');
  if (tabs == 0 && semicolons == 0) return {};
  const bool tab = tabs >= semicolons;
  return fmt::format(
      "the first line holds {} and no comma: this looks like a {}-separated file, but columns "
      "are separated by commas, so each line would be read as one single column. Save it as "
      "comma-separated values (CSV)",
      tab ? "tabs" : "semicolons", tab ? "tab" : "semicolon");
}

base::Error getHeader(base::Console& console, const std::vector<std::string_view>& fields,
                      std::string_view matchFieldName, HeaderDecision& out) {
  std::string notice;
  base::Error err = decideHeader(fields, matchFieldName, out, notice);
  if (!err) base::Log(console, notice);
  return err;
}

RowParser::RowParser(std::vector<std::string> header, std::string_view matchFieldName,
                     KeyTransform transformId)
    : header_(std::move(header)), transformId_(std::move(transformId)) {
  keyColumn_ = !header_.empty() && header_[0] == kKeyColumn;
  std::vector<std::pair<std::string, size_t>> columns;  // name, field; later fields win
  for (size_t i = keyColumn_ ? 1 : 0; i < header_.size(); ++i) {
    if (header_[i] == matchFieldName) matchFields_.push_back(i);
    columns.emplace_back(header_[i], i);
  }
  std::stable_sort(columns.begin(), columns.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, field] : columns) {
    if (!names_.empty() && names_.back() == name) {
      sourceField_.back() = field;
      continue;
    }
    names_.push_back(name);
    sourceField_.push_back(field);
  }
}

base::Error RowParser::Parse(const std::vector<std::string_view>& fields, CustomDataInputItem& item,
                             ItemArena* arena) const {
  if (fields.size() != header_.size()) {
    return base::Error::Msg("Parsing row:" + rowText(fields) +
                            ", wrong number of columns. Make sure your file is a tab separated "
                            "csv, and has an header row if you are importing custom data");
  }
  item.Key.clear();
  std::string_view key;
  if (keyColumn_) key = transformId_(fields[0]);
  for (size_t field : matchFields_) {
    if (!key.empty()) break;
    key = transformId_(fields[field]);
  }
  if (key.empty()) return base::Error::Msg("didn't find key or match field in row");
  item.Key = key;
  item.Data = ItemData::FromSorted(
      names_.size(), [&](size_t i) -> std::string_view { return names_[i]; },
      [&](size_t i) { return fields[sourceField_[i]]; }, arena);
  return {};
}

base::Error parseCustomDataRow(const std::vector<std::string>& header,
                               const std::vector<std::string_view>& fields,
                               std::string_view matchFieldName, const KeyTransform& transformId,
                               CustomDataInputItem& item) {
  return RowParser(header, matchFieldName, transformId).Parse(fields, item);
}

namespace {

// A workbook read without the pass over every sheet first: a fault part-way refuses the
// workbook as a whole all the same.
class WholeWorkbook : public RowSource {
 public:
  WholeWorkbook(std::unique_ptr<RowSource> rows, std::string path)
      : rows_(std::move(rows)), path_(std::move(path)) {}
  base::ProgressBar::Unit Unit() const override { return rows_->Unit(); }
  std::uint64_t Total() const override { return rows_->Total(); }
  base::Error ForEachRow(RowSink& sink) override {
    if (rows_->ForEachRow(sink)) return notAWorkbook(path_);
    return {};
  }

 private:
  std::unique_ptr<RowSource> rows_;
  std::string path_;
};

base::Error openSource(const InputProcessor& proc, std::unique_ptr<RowSource>& out) {
  if (proc.Spool) {
    if (!proc.Silent) proc.Run->console.Err("Processing cells\n");
    return proc.Spool->Open(out);
  }
  if (!isXlsxName(proc.InputFile)) {
    std::unique_ptr<base::FileSource> file;
    if (base::Error err = base::FileSource::Open(proc.InputFile, file)) return err;
    std::uint64_t size = 0;
    if (base::Error err = file->Size(size)) return err;
    out = TextRows(std::move(file), size);
    return {};
  }
  std::uint64_t size = 0;
  if (base::Error err = base::StatFile(proc.InputFile, size)) return err;
  if (!proc.Silent && size > 1'000'000) {
    proc.Run->console.Err("Opening " + proc.InputFile + "  (this could take some time) ...\n");
  }
  std::unique_ptr<base::XlsxReader> book;
  if (base::XlsxReader::Open(proc.InputFile, book)) return notAWorkbook(proc.InputFile);
  // A fault in a later sheet must refuse the workbook before any row of an earlier one has
  // moved on; the pass that checks every sheet also counts the rows for the bar.
  std::uint64_t rows = 0;
  if (!proc.WorkbookChecked) {
    if (book->Check(rows)) return notAWorkbook(proc.InputFile);
  } else if (!proc.Silent) {
    if (base::Error err = book->CountRows(rows)) return err;
  }
  if (proc.Silent) {
    rows = 0;
  } else {
    proc.Run->console.Err("Processing cells\n");
  }
  out = WorkbookRows(std::move(book), rows);
  if (proc.WorkbookChecked) out = std::make_unique<WholeWorkbook>(std::move(out), proc.InputFile);
  return {};
}

// Opens the input as the reader task reads it, with the reader's notices: a workbook's
// "Opening" and "Processing cells", and its check of every sheet unless that is not needed.
base::Error openForReading(const InputProcessor& proc, std::unique_ptr<RowSource>& out) {
  if (base::Error err = openSource(proc, out)) return err;
  if (proc.Record) out = RowSpool::Recording(proc.Record, std::move(out));
  return {};
}

// The reader task's side of a reading: rows become items, gathered into batches.
class ItemSink : public RowSink {
 public:
  ItemSink(const InputProcessor& proc, ItemChannel out, std::stop_token stop,
           base::ProgressBar& bar)
      : walk_(proc, proc.Logging, proc.HoldLog ? &held_ : nullptr),
        sender_(proc.Run->console, std::move(out), stop),
        bar_(bar) {}

  bool Row(const std::vector<std::string_view>& fields) override {
    CustomDataInputItem item;
    RecordWalk::Step step;
    // Kept only on failure: assigning every row's empty result costs a string assignment a row.
    base::Error err = walk_.Next(fields, item, &arena_, step);
    if (!held_.empty() && !sender_.Hold(std::exchange(held_, std::string()))) {
      err_ = base::Cancelled();
      return false;
    }
    if (err) {
      err_ = std::move(err);
      return false;
    }
    if (step == RecordWalk::Step::kRow && !sender_.Add(std::move(item))) {
      err_ = base::Cancelled();
      return false;
    }
    return true;
  }
  // Rows streamed through a pipe move as they arrive instead of when a batch has gathered.
  bool BeforeWait() override {
    if (sender_.Flush()) return true;
    err_ = base::Cancelled();
    return false;
  }
  void Advance(std::uint64_t n) override { bar_.Add(n); }

  // Why the reading stopped early: the header's error or the cancellation.
  const base::Error& error() const { return err_; }
  bool Flush() { return sender_.Flush(); }
  bool Hold(std::string text) { return sender_.Hold(std::move(text)); }

 private:
  std::string held_;  // the lines of the current row, with HoldLog
  RecordWalk walk_;
  BatchSender sender_;
  base::ProgressBar& bar_;
  ItemArena arena_;
  base::Error err_;
};

// The one reader loop, whatever the source.
base::Error readRows(const InputProcessor& proc, RowSource& rows, ItemChannel out,
                     std::stop_token stop) {
  base::ProgressBar ownBar(proc.Run->console, proc.Run->surroundings.errOnTerminal, rows.Total(),
                           rows.Unit(), proc.PBRefreshRate);
  base::ProgressBar& bar = proc.InputProgress != nullptr ? *proc.InputProgress : ownBar;
  if (proc.InputProgress != nullptr) {
    bar.SetTotal(rows.Total());
  } else if (!proc.Silent) {
    bar.Start();
  }
  ItemSink sink(proc, std::move(out), stop, bar);
  if (base::Error err = rows.ForEachRow(sink)) {
    if (err.aborts()) bar.LeaveShown();  // the fatal line that ends the run goes above it
    return err;
  }
  if (sink.error()) return sink.error();
  if (!sink.Flush()) return base::Cancelled();
  if (!proc.Silent) {
    bar.Finish();
    if (!proc.HoldLog) {
      proc.Run->console.Err("\n");
    } else if (!sink.Hold("\n") || !sink.Flush()) {
      return base::Cancelled();
    }
  }
  return {};
}

// CheckInput's side of a reading: counts, and stops after `records` records.
class CountingSink : public RowSink {
 public:
  CountingSink(const InputProcessor& proc, std::uint64_t records, InputCheck& out)
      : walk_(proc, /*logging=*/false), records_(records), out_(out) {}

  bool Row(const std::vector<std::string_view>& fields) override {
    CustomDataInputItem item;
    RecordWalk::Step step;
    if (base::Error err = walk_.Next(fields, item, nullptr, step)) {
      err_ = std::move(err);
      return false;
    }
    if (step == RecordWalk::Step::kHeader) return true;
    ++out_.records;
    if (step == RecordWalk::Step::kSkipped) ++out_.skipped;
    return records_ == 0 || out_.records < records_;
  }
  const base::Error& error() const { return err_; }

 private:
  RecordWalk walk_;
  std::uint64_t records_;
  InputCheck& out_;
  base::Error err_;
};

// The de-duplication stage: passes on the first row of each key, reports every row.
ItemChannel deduplicate(base::Console& console, base::TaskGroup& g, ItemChannel rows,
                        ReportChannel reportChan, ReportStatus firstStatus) {
  auto out = base::MakeChannel<ItemBatch>(0);
  g.Go([&console, rows, out, reportChan, firstStatus](std::stop_token stop) -> base::Error {
    base::CloseOnExit<ItemBatch> closeOut(out);
    // The run's keys, stored once: the report reads them back by id.
    auto keys = std::make_shared<KeyStore>();
    ItemBatch batch;
    std::vector<std::string_view> batchKeys;
    std::vector<std::uint32_t> ids;
    while (rows->Recv(batch)) {
      ReportBatch entries;
      entries.Ids.reserve(batch.size());
      entries.Keys = keys;
      batchKeys.clear();
      for (const CustomDataInputItem& item : batch) batchKeys.push_back(item.Key);
      // The first rows of their keys move up in the batch itself, which then travels on: one
      // large block less to make here and to free on another thread.
      size_t kept = 0;
      size_t nextLog = 0;
      {
        auto writing = keys->LockForWriting();
        auto next = static_cast<std::uint32_t>(keys->size());
        keys->InsertMany(batchKeys, ids);
        for (size_t i = 0; i < batch.size(); ++i) {
          // Held log text keeps its place before the item that follows it, or the end.
          for (; nextLog < batch.Logs.size() && batch.Logs[nextLog].Before <= i; ++nextLog) {
            batch.Logs[nextLog].Before = kept;
          }
          if (ids[i] == next) {
            ++next;
            entries.Ids.push_back(KeyReport{ids[i], firstStatus});
            if (kept != i) batch[kept] = std::move(batch[i]);
            ++kept;
          } else if (ids[i] == KeyStore::kNoId) {
            writeHeld(console, batch.Logs);
            return base::Error::Abort(std::string(keys->Failure()));
          } else {
            entries.Ids.push_back(KeyReport{ids[i], ReportStatus::Duplicate});
          }
        }
      }
      for (; nextLog < batch.Logs.size(); ++nextLog) batch.Logs[nextLog].Before = kept;
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
      // Every entry of the batch is on the report channel before any of its items moves on.
      if (!entries.Ids.empty() && !reportChan->Send(std::move(entries), stop)) {
        writeHeld(console, batch.Logs);
        return base::Cancelled();
      }
      if ((!batch.empty() || !batch.Logs.empty()) &&
          !sendBatch(console, out, std::move(batch), stop)) {
        return base::Cancelled();
      }
      batch = ItemBatch();
    }
    return {};
  });
  return out;
}

}  // namespace

base::Error CheckInput(const InputProcessor& proc, std::uint64_t records, InputCheck& out) {
  out = InputCheck{};
  const bool workbook = isXlsxName(proc.InputFile);
  std::unique_ptr<RowSource> rows;
  if (workbook) {
    std::uint64_t size = 0;
    if (base::Error err = base::StatFile(proc.InputFile, size)) return err;
    std::unique_ptr<base::XlsxReader> book;
    std::uint64_t bookRows = 0;
    if (base::XlsxReader::Open(proc.InputFile, book) || book->Check(bookRows)) {
      return notAWorkbook(proc.InputFile);
    }
    rows = WorkbookRows(std::move(book), bookRows);
  } else {
    // Reading ahead would take the rows of a pipe away from the reader task.
    if (base::IsStreamFile(proc.InputFile)) return {};
    std::unique_ptr<base::FileSource> file;
    if (base::Error err = base::FileSource::Open(proc.InputFile, file)) return err;
    std::uint64_t size = 0;
    if (base::Error err = file->Size(size)) return err;
    rows = TextRows(std::move(file), size);
  }
  out.read = true;
  CountingSink sink(proc, records, out);
  if (base::Error err = rows->ForEachRow(sink)) {
    return workbook ? notAWorkbook(proc.InputFile) : err;
  }
  return sink.error();
}

ItemChannel InputProcessor::ProcessInput(base::TaskGroup& g, ReportChannel reportChan) const {
  return ProcessInput(g, nullptr, std::move(reportChan));
}

ItemChannel InputProcessor::ProcessInput(base::TaskGroup& g, std::unique_ptr<RowSource> rows,
                                         ReportChannel reportChan) const {
  ReportStatus firstStatus = ReportStatus::Valid;
  const bool knownStatus = ReportStatusOf(DefaultReportStatus, firstStatus);
  ItemChannel read = base::MakeChannel<ItemBatch>(0);
  // Shared: a task is copied into the group, and a source cannot be.
  std::shared_ptr<RowSource> opened = std::move(rows);
  g.Go([proc = *this, read, opened, knownStatus](std::stop_token stop) mutable -> base::Error {
    base::CloseOnExit<ItemBatch> closeOut(read);
    if (!knownStatus) {
      return base::Error::Abort("unknown report status " + proc.DefaultReportStatus);
    }
    if (!opened) {
      std::unique_ptr<RowSource> file;
      if (base::Error err = openForReading(proc, file)) return err;
      opened = std::move(file);
    }
    return readRows(proc, *opened, read, stop);
  });
  return deduplicate(Run->console, g, read, std::move(reportChan), firstStatus);
}

InputProcessor NewInputProcessor(const base::RunContext& run, KeyTransform transform,
                                 std::string inputFile, std::string defaultReportStatus,
                                 bool silent, base::Duration pbRefreshRate) {
  InputProcessor processor;
  processor.Run = &run;
  processor.TransformId = std::move(transform);
  processor.Silent = silent;
  processor.InputFile = std::move(inputFile);
  processor.MatchFieldName = "kavroId";
  processor.DefaultReportStatus = std::move(defaultReportStatus);
  processor.PBRefreshRate = pbRefreshRate;
  return processor;
}

}  // namespace kavro::common
