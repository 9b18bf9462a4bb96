#include "common/output/retry.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/console.hpp"

namespace kavro::common {

RetryList::RetryList(const std::string& reportPath) : path_(reportPath + ".retry.txt") {}

void RetryList::fail(const base::Error& err) {
  failed_ = true;
  base::console::Err(fmt::format("could not write the list of keys left to do: {}\n", err.text()));
}

void RetryList::Add(std::string_view key) {
  ++keys_;
  if (failed_) return;
  if (!open_) {
    if (base::Error err = file_.Create(path_)) {
      fail(err);
      return;
    }
    open_ = true;
  }
  line_.assign(key);
  line_ += '\n';
  if (base::Error err = file_.Write(line_)) fail(err);
}

void RetryList::AddBatch(std::string_view codes) {
  while (!codes.empty()) {
    const size_t comma = codes.find(',');
    std::string_view code = codes.substr(0, comma);
    if (!code.empty()) Add(code);
    if (comma == std::string_view::npos) break;
    codes.remove_prefix(comma + 1);
  }
}

void RetryList::Finish(std::string_view what) {
  if (open_ && !failed_) {
    if (base::Error err = file_.Finish()) fail(err);
  }
  if (open_ && failed_) ::unlink(path_.c_str());  // a list with holes would mislead
  open_ = false;
  if (keys_ == 0 || failed_) return;
  base::console::Err(fmt::format("{} {} are listed in {}\n", keys_, what, path_));
}

void RetryList::Abandon() {
  if (open_) {
    (void)file_.Finish();
    ::unlink(path_.c_str());
  }
  open_ = false;
  keys_ = 0;
}

}  // namespace kavro::common
