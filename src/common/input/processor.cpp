#include "common/input/processor.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/console.hpp"
#include "base/csv.hpp"
#include "base/log.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "base/xlsx.hpp"
#include "common/input/seen_keys.hpp"

namespace kavro::common {
namespace {

constexpr std::string_view kKeyColumn = "key";

std::string joinFields(const std::vector<std::string_view>& fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ',';
    text += fields[i];
  }
  return text;
}

// Gathers a reader's items into batches and hands full ones on; false once cancelled.
class BatchSender {
 public:
  BatchSender(ItemChannel out, std::stop_token stop) : out_(std::move(out)), stop_(stop) {
    batch_.reserve(kItemBatchSize);
  }
  bool Add(CustomDataInputItem item) {
    batch_.push_back(std::move(item));
    return batch_.size() < kItemBatchSize || Flush();
  }
  bool Flush() {
    if (batch_.empty()) return true;
    if (!out_->Send(std::move(batch_), stop_)) return false;
    batch_ = ItemBatch();
    batch_.reserve(kItemBatchSize);
    return true;
  }

 private:
  ItemChannel out_;
  std::stop_token stop_;
  ItemBatch batch_;
};

// Cancels the group when the caller's context is cancelled, for as long as a task runs.
class ContextLink {
 public:
  ContextLink(std::stop_token ctx, base::TaskGroup& g) : link_(ctx, Cancel{&g}) {}

 private:
  struct Cancel {
    base::TaskGroup* group;
    void operator()() const { group->Cancel(); }
  };
  std::stop_callback<Cancel> link_;
};

}  // namespace

namespace {

// The header decision without its log line, which `notice` receives instead: a check of the
// input takes the decision too, and only the reader's own reading may log it.
base::Error decideHeader(const std::vector<std::string_view>& fields,
                         std::string_view matchFieldName, std::vector<std::string>& header,
                         bool& skip, std::string& notice) {
  header.clear();
  skip = false;
  if (fields.size() == 1) {
    if (fields[0] == matchFieldName) {
      notice = "Found header with one column, uploading as perimeter";
      header.emplace_back(fields[0]);
      skip = true;
    } else {
      notice = "No header line found, uploading as perimeter";
      header.emplace_back(matchFieldName);
    }
    return {};
  }
  for (std::string_view field : fields) {
    if (field != matchFieldName) continue;
    notice = "Found header with match field " + base::Quote(matchFieldName) +
             " and additional data, uploading as custom data";
    header.assign(fields.begin(), fields.end());
    skip = true;
    return {};
  }
  return base::Error::Msg("Invalid file: we could not find a match field " +
                          base::Quote(matchFieldName) + " in the header (" + joinFields(fields) +
                          ")");
}

// Follows the reading of one file record by record, as the reader tasks and the check do:
// the header from the first record, then each row parsed against it.
class RecordWalk {
 public:
  RecordWalk(const InputProcessor& proc, bool logging) : proc_(proc), logging_(logging) {}

  enum class Step { kHeader, kRow, kSkipped };

  // A failed header decision is the error; a row that does not parse is logged (when logging)
  // and skipped.
  base::Error Next(const std::vector<std::string_view>& fields, CustomDataInputItem& item,
                   ItemArena* arena, Step& step) {
    if (!parser_) {
      bool skip = false;
      std::vector<std::string> header;
      std::string notice;
      if (base::Error err = decideHeader(fields, proc_.MatchFieldName, header, skip, notice)) {
        return err;
      }
      if (logging_) base::Log(notice);
      parser_.emplace(std::move(header), proc_.MatchFieldName, proc_.TransformId);
      step = Step::kHeader;
      if (skip) return {};
    }
    if (base::Error err = parser_->Parse(fields, item, arena)) {
      if (logging_) base::Log(err.text());
      step = Step::kSkipped;
      return {};
    }
    step = Step::kRow;
    return {};
  }

 private:
  const InputProcessor& proc_;
  bool logging_;
  std::optional<RowParser> parser_;
};

bool isXlsxName(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".xlsx";
}

base::Error notAWorkbook(const std::string& path) {
  return base::Error::Msg("ERROR " + path + " is not a valid xlsx file.");
}

}  // namespace

base::Error getHeader(const std::vector<std::string_view>& fields, std::string_view matchFieldName,
                      std::vector<std::string>& header, bool& skip) {
  std::string notice;
  base::Error err = decideHeader(fields, matchFieldName, header, skip, notice);
  if (!err) base::Log(notice);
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
    return base::Error::Msg("Parsing row:" + joinFields(fields) +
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

std::vector<std::string_view> getRowColsXlsx(const std::vector<std::string>& row) {
  return std::vector<std::string_view>(row.begin(), row.end());
}

namespace {

// Hands the reader's partial batch on before a read would wait for a slow writer, so rows
// streamed through a pipe move as they arrive instead of when 4096 have gathered.
class FlushBeforeWait : public base::ByteSource {
 public:
  FlushBeforeWait(base::FileSource& file, BatchSender& sender) : file_(file), sender_(sender) {}
  base::Error Read(char* buffer, size_t size, size_t& got) override {
    if (file_.WouldWait() && !sender_.Flush()) cancelled_ = true;
    return file_.Read(buffer, size, got);
  }
  bool cancelled() const { return cancelled_; }

 private:
  base::FileSource& file_;
  BatchSender& sender_;
  bool cancelled_ = false;
};

}  // namespace

ItemChannel InputProcessor::ReadTxtInput(std::stop_token ctx, base::TaskGroup& g) const {
  auto out = base::MakeChannel<ItemBatch>(0);
  g.Go([proc = *this, out, ctx, &g](std::stop_token stop) -> base::Error {
    ContextLink link(ctx, g);
    base::CloseOnExit<ItemBatch> closeOut(out);
    std::unique_ptr<base::FileSource> file;
    if (base::Error err = base::FileSource::Open(proc.InputFile, file)) return err;
    std::uint64_t size = 0;
    if (base::Error err = file->Size(size)) return err;

    BatchSender sender(out, stop);
    FlushBeforeWait flushing(*file, sender);
    base::ProgressBar bar(size, base::ProgressBar::Unit::kBytes, proc.PBRefreshRate);
    if (!proc.Silent) bar.Start();
    base::CountingSource counted(flushing, [&bar](size_t n) { bar.Add(n); });
    // Spreadsheet programs start every "CSV UTF-8" export with a byte-order mark; kept, it would
    // glue itself to the first column name.
    base::CsvReader reader(counted, /*dropBom=*/true);

    RecordWalk walk(proc, /*logging=*/true);
    ItemArena arena;
    std::vector<std::string_view> fields;
    base::Error err;
    while (reader.Read(fields, err)) {
      if (flushing.cancelled()) return base::Cancelled();
      CustomDataInputItem item;
      RecordWalk::Step step;
      if (base::Error headerErr = walk.Next(fields, item, &arena, step)) return headerErr;
      if (step == RecordWalk::Step::kRow && !sender.Add(std::move(item))) {
        return base::Cancelled();
      }
    }
    if (err) {
      bar.LeaveShown();  // the fatal line that ends the run goes above it
      return base::Error::Abort(err.text());
    }
    if (!sender.Flush()) return base::Cancelled();
    if (!proc.Silent) {
      bar.Finish();
      base::console::Err("\n");
    }
    return {};
  });
  return out;
}

ItemChannel InputProcessor::ReadXlsxInput(std::stop_token ctx, base::TaskGroup& g) const {
  auto out = base::MakeChannel<ItemBatch>(0);
  g.Go([proc = *this, out, ctx, &g](std::stop_token stop) -> base::Error {
    ContextLink link(ctx, g);
    base::CloseOnExit<ItemBatch> closeOut(out);
    std::uint64_t size = 0;
    if (base::Error err = base::StatFile(proc.InputFile, size)) return err;
    if (!proc.Silent && size > 1'000'000) {
      base::console::Err("Opening " + proc.InputFile + "  (this could take some time) ...\n");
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
    if (proc.Silent) rows = 0;
    base::ProgressBar bar(rows, base::ProgressBar::Unit::kRows, proc.PBRefreshRate);
    if (!proc.Silent) {
      base::console::Err("Processing cells\n");
      bar.Start();
    }

    BatchSender sender(out, stop);
    RecordWalk walk(proc, /*logging=*/true);
    ItemArena arena;
    base::Error taskErr;
    auto onRow = [&](const std::vector<std::string>& row) {
      // Every row counts, the header and the refused ones too, so the bar ends full.
      bar.Add(1);
      CustomDataInputItem item;
      RecordWalk::Step step;
      if (base::Error err = walk.Next(getRowColsXlsx(row), item, &arena, step)) {
        taskErr = err;
        return false;
      }
      if (step == RecordWalk::Step::kRow && !sender.Add(std::move(item))) {
        taskErr = base::Cancelled();
        return false;
      }
      return true;
    };
    for (size_t sheet = 0; sheet < book->SheetCount(); ++sheet) {
      if (base::Error err = book->ForEachRow(sheet, onRow)) return err;
      if (taskErr) return taskErr;
    }
    if (!sender.Flush()) return base::Cancelled();
    if (!proc.Silent) {
      bar.Finish();
      base::console::Err("\n");
    }
    return {};
  });
  return out;
}

base::Error CheckInput(const InputProcessor& proc, std::uint64_t records, InputCheck& out) {
  out = InputCheck{};
  RecordWalk walk(proc, /*logging=*/false);
  auto take = [&](const std::vector<std::string_view>& fields, base::Error& err) {
    CustomDataInputItem item;
    RecordWalk::Step step;
    if ((err = walk.Next(fields, item, nullptr, step))) return false;
    if (step == RecordWalk::Step::kHeader) return true;
    ++out.records;
    if (step == RecordWalk::Step::kSkipped) ++out.skipped;
    return records == 0 || out.records < records;
  };

  if (isXlsxName(proc.InputFile)) {
    std::uint64_t size = 0;
    if (base::Error err = base::StatFile(proc.InputFile, size)) return err;
    std::unique_ptr<base::XlsxReader> book;
    std::uint64_t rows = 0;
    if (base::XlsxReader::Open(proc.InputFile, book) || book->Check(rows)) {
      return notAWorkbook(proc.InputFile);
    }
    out.read = true;
    base::Error takeErr;
    auto onRow = [&](const std::vector<std::string>& row) {
      return take(getRowColsXlsx(row), takeErr);
    };
    for (size_t sheet = 0; sheet < book->SheetCount(); ++sheet) {
      if (book->ForEachRow(sheet, onRow)) return notAWorkbook(proc.InputFile);
      if (takeErr) return takeErr;
      if (records > 0 && out.records >= records) break;
    }
    return {};
  }

  // Reading ahead would take the rows of a pipe away from the reader task.
  if (base::IsStreamFile(proc.InputFile)) return {};
  std::unique_ptr<base::FileSource> file;
  if (base::Error err = base::FileSource::Open(proc.InputFile, file)) return err;
  std::uint64_t size = 0;
  if (base::Error err = file->Size(size)) return err;
  out.read = true;
  base::CsvReader reader(*file, /*dropBom=*/true);
  std::vector<std::string_view> fields;
  base::Error err;
  base::Error takeErr;
  while (reader.Read(fields, err)) {
    if (!take(fields, takeErr)) return takeErr;
  }
  if (err) return base::Error::Abort(err.text());
  return {};
}

ItemChannel InputProcessor::ProcessInput(std::stop_token ctx, base::TaskGroup& g,
                                         ReportChannel reportChan) const {
  ItemChannel rows = isXlsxName(InputFile) ? ReadXlsxInput(ctx, g) : ReadTxtInput(ctx, g);

  ReportStatus firstStatus = ReportStatus::Valid;
  const bool knownStatus = ReportStatusOf(DefaultReportStatus, firstStatus);
  auto out = base::MakeChannel<ItemBatch>(0);
  g.Go([rows, out, reportChan, firstStatus, knownStatus,
        status = DefaultReportStatus](std::stop_token stop) -> base::Error {
    base::CloseOnExit<ItemBatch> closeOut(out);
    if (!knownStatus) return base::Error::Abort("unknown report status " + status);
    // The run's keys, stored once: the report reads them back by id.
    auto keys = std::make_shared<KeyStore>();
    ItemBatch batch;
    std::vector<std::uint64_t> hashes;
    while (rows->Recv(batch)) {
      ReportBatch entries;
      entries.Ids.reserve(batch.size());
      entries.Keys = keys;
      hashes.clear();
      for (const CustomDataInputItem& item : batch) {
        hashes.push_back(KeyStore::Hash(item.Key));
        keys->Prefetch(hashes.back());
      }
      // The first rows of their keys move up in the batch itself, which then travels on: one
      // large block less to make here and to free on another thread.
      size_t kept = 0;
      {
        auto writing = keys->LockForWriting();
        for (size_t i = 0; i < batch.size(); ++i) {
          CustomDataInputItem& item = batch[i];
          std::uint32_t id;
          if (keys->Insert(item.Key, hashes[i], id)) {
            entries.Ids.push_back(KeyReport{id, firstStatus});
            if (kept != i) batch[kept] = std::move(item);
            ++kept;
          } else if (id == KeyStore::kNoId) {
            return base::Error::Abort(std::string(keys->Failure()));
          } else {
            entries.Ids.push_back(KeyReport{id, ReportStatus::Duplicate});
          }
        }
      }
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
      // Every entry of the batch is on the report channel before any of its items moves on.
      if (!reportChan->Send(std::move(entries), stop)) return base::Cancelled();
      if (!batch.empty() && !out->Send(std::move(batch), stop)) return base::Cancelled();
      batch = ItemBatch();
    }
    return {};
  });
  return out;
}

InputProcessor NewInputProcessor(KeyTransform transform, std::string inputFile,
                                 std::string defaultReportStatus, bool silent,
                                 base::Duration pbRefreshRate) {
  InputProcessor processor;
  processor.TransformId = std::move(transform);
  processor.Silent = silent;
  processor.InputFile = std::move(inputFile);
  processor.MatchFieldName = "kavroId";
  processor.DefaultReportStatus = std::move(defaultReportStatus);
  processor.PBRefreshRate = pbRefreshRate;
  return processor;
}

}  // namespace kavro::common
