#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/files.hpp"

namespace kavro::common {

/// The keys a run left undone, one per line in `<report>.retry.txt`, so that the same command
/// on that file finishes the job. The file is created at the first key and written as keys
/// come; a file that cannot be written is reported on standard error once and otherwise
/// ignored, since the run's own outcome does not depend on it.
class RetryList {
 public:
  explicit RetryList(const std::string& reportPath);
  RetryList(const RetryList&) = delete;
  RetryList& operator=(const RetryList&) = delete;

  void Add(std::string_view key);
  /// Adds every code of a lookup batch ("code1,code2,...").
  void AddBatch(std::string_view codes);
  /// Closes the file and, when it holds any key, prints one line on standard error naming it
  /// and the number of keys, with `what` describing them ("tax codes not looked up").
  void Finish(std::string_view what);
  /// Removes the file: its list would not be complete.
  void Abandon();

  std::uint64_t size() const { return keys_; }
  const std::string& path() const { return path_; }

 private:
  void fail(const base::Error& err);

  std::string path_;
  base::OutputFile file_;
  bool open_ = false;
  bool failed_ = false;
  std::uint64_t keys_ = 0;
  std::string line_;
};

}  // namespace kavro::common
