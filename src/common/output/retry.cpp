/*
 * Builds the retry-list paths beside a report and writes a RetryList through an atomic file. Add,
 * AddBatch and AddRow each count a key, open the file on first need and write one CSV line. Finish
 * then commits the file, or, when no key was counted, removes a regular file left at the path. A
 * create or write error goes through fail, which abandons the file and prints once; open refuses
 * from then on, so later keys are counted but not written.
 */
#include "common/output/retry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/console.hpp"
#include "base/csv.hpp"

namespace kavro::common {

std::string RetryCodesPath(const std::string& reportPath) { return reportPath + ".retry.txt"; }

std::string RetryRowsPath(const std::string& reportPath) { return reportPath + ".retry.csv"; }

// Reads field by field: a field opening with a double quote is taken up to its closing quote, a
// doubled quote kept as one, then anything up to the next comma is appended as it stands. For
// `a,"b,c",,d` this gives a, b,c and d, the empty third field dropped.
std::vector<std::string> BatchCodes(std::string_view batch) {
  std::vector<std::string> codes;
  size_t at = 0;
  while (at <= batch.size()) {
    std::string code;
    if (at < batch.size() && batch[at] == '"') {
      for (++at; at < batch.size(); ++at) {
        if (batch[at] != '"') {
          code += batch[at];
        } else if (at + 1 < batch.size() && batch[at + 1] == '"') {
          code += '"';
          ++at;
        } else {
          ++at;
          break;
        }
      }
    }
    // find gives npos after the last comma; clamping it to the size lets the last field run to the
    // end and moves at past the size, which ends the loop.
    const size_t comma = std::min(batch.find(',', at), batch.size());
    code.append(batch.substr(at, comma - at));
    if (!code.empty()) codes.push_back(std::move(code));
    at = comma + 1;
  }
  return codes;
}

RetryList::RetryList(std::string path, base::Console& console)
    : path_(std::move(path)), console_(console) {}

void RetryList::fail(const base::Error& err) {
  failed_ = true;
  file_.Abandon();
  console_.Err(fmt::format("could not write the list of keys left to do: {}\n", err.text()));
}

bool RetryList::open() {
  if (failed_) return false;
  if (open_) return true;
  if (base::Error err = file_.Create(path_)) {
    fail(err);
    return false;
  }
  open_ = true;
  return true;
}

void RetryList::Add(std::string_view key) {
  // Counted before the file is opened, so size() and Finish see every key even once the file has
  // failed.
  ++keys_;
  if (!open()) return;
  line_.clear();
  base::AppendCsvField(line_, key);
  // A line of its own holds nothing to split, but an empty one would be skipped on reading.
  if (line_.empty()) line_ = "\"\"";
  line_ += '\n';
  if (base::Error err = file_.Write(line_)) fail(err);
}

void RetryList::AddBatch(std::string_view codes) {
  for (const std::string& code : BatchCodes(codes)) Add(code);
}

void RetryList::AddRow(const CustomDataInputItem& item) {
  ++keys_;
  if (!open()) return;
  line_.clear();
  if (keys_ == 1) {
    // Items of one input share their columns: the first row's names head the list.
    for (const ItemData::Field& field : item.Data) columns_.emplace_back(field.name);
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) line_ += ',';
      base::AppendCsvField(line_, columns_[i]);
    }
    line_ += '\n';
  }
  // With as many fields as columns, a field is taken by position when its name matches; otherwise
  // each column's value is looked up by name, and a column the item lacks is written empty.
  const bool sameColumns = item.Data.size() == columns_.size();
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) line_ += ',';
    const ItemData::Field field = sameColumns ? item.Data.at(i) : ItemData::Field{};
    base::AppendCsvField(line_, sameColumns && field.name == columns_[i]
                                    ? field.value
                                    : item.Data.Find(columns_[i]).value_or(std::string_view()));
  }
  line_ += '\n';
  if (base::Error err = file_.Write(line_)) fail(err);
}

void RetryList::Finish(std::string_view what) {
  if (open_ && !failed_) {
    if (base::Error err = file_.Commit()) fail(err);
  }
  open_ = false;
  if (keys_ == 0) {
    // Only a regular file is an earlier list; anything else at the path is not ours to remove.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path is left in place.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path_.c_str());
    return;
  }
  if (failed_) return;
  written_ = true;
  console_.Err(fmt::format("{} {} are listed in {}\n", keys_, what, path_));
}

void RetryList::Abandon() {
  file_.Abandon();
  open_ = false;
  keys_ = 0;
}

}  // namespace kavro::common
