#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "base/files.hpp"
#include "common/input/item.hpp"

namespace kavro::common {

/// Where a download lists the tax codes it left undone: `<report>.retry.txt`.
std::string RetryCodesPath(const std::string& reportPath);
/// Where an upload lists the rows it left unsent: `<report>.retry.csv`.
std::string RetryRowsPath(const std::string& reportPath);

/// The codes of a lookup batch as the download's chunker joins them: separated by commas, a
/// code that holds a comma or a double quote enclosed in double quotes (inner ones doubled), so
/// that such a code stays one code. Empty codes are dropped.
std::vector<std::string> BatchCodes(std::string_view batch);

/// What a run left undone, written so that the same command on that file finishes the job:
/// a download's codes one per line, an upload's rows as an input of their own. The file is
/// written under a temporary name beside its path and appears there only through Finish, so a
/// run fed an earlier list reads it whole, and a run cut short never leaves a list that looks
/// complete. A file that cannot be written is reported on standard error once and otherwise
/// ignored, since the run's own outcome does not depend on it. Its lines go to `console`, which
/// must outlive the list.
class RetryList {
 public:
  RetryList(std::string path, base::Console& console);
  RetryList(const RetryList&) = delete;
  RetryList& operator=(const RetryList&) = delete;

  /// Adds one key as a line of its own, in double quotes when reading it back as a
  /// comma-separated record would otherwise split or change it.
  void Add(std::string_view key);
  /// Adds every code of a lookup batch (see BatchCodes).
  void AddBatch(std::string_view codes);
  /// Adds an upload row with every column of its Data, fields quoted as in a chunk file. The
  /// first row writes the header, its column names, so that the list is an input whose rows
  /// read back as the same items.
  void AddRow(const CustomDataInputItem& item);
  /// Puts the list in place and, when it holds any key, prints one line on standard error
  /// naming it and the number of keys, with `what` describing them ("tax codes not looked
  /// up"). A run that left nothing removes the list an earlier run left at the path: beside a
  /// complete report it would send finished work again.
  void Finish(std::string_view what);
  /// Drops what was written, leaving the path as it was: the list would not be complete.
  void Abandon();

  std::uint64_t size() const { return keys_; }
  /// True once Finish has put a list with keys in place.
  bool written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  bool open();
  void fail(const base::Error& err);

  std::string path_;
  base::Console& console_;
  base::AtomicFile file_;
  bool open_ = false;
  bool failed_ = false;
  bool written_ = false;
  std::uint64_t keys_ = 0;
  std::vector<std::string> columns_;  // an upload list's header
  std::string line_;
};

}  // namespace kavro::common
