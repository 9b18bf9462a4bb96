#include "common/output/page_file.hpp"

#include <fmt/format.h>

namespace kavro::common {
namespace {

// Items are handed to the file in pieces of this size: the file's own small buffer would
// otherwise make a system call every few items.
constexpr std::size_t kPieceBytes = 64 * 1024;

constexpr std::string_view kHead = "{\"items\":[";

}  // namespace

base::Error PageFile::Start(const std::string& path) {
  count_ = 0;
  pending_.clear();
  if (base::Error err = file_.emplace().Create(path)) return err;
  pending_.append(kHead);
  return {};
}

base::Error PageFile::drain() {
  base::Error err = file_->Write(pending_);
  pending_.clear();
  return err;
}

base::Error PageFile::put(std::string_view bytes) {
  pending_.append(bytes);
  return pending_.size() >= kPieceBytes ? drain() : base::Error{};
}

base::Error PageFile::Add(std::string_view item) {
  if (count_++ > 0) {
    if (base::Error err = put(",")) return err;
  }
  return put(item);
}

std::size_t PageFile::Finish(const std::string& finalPath, std::int64_t limit, std::int64_t offset,
                             base::Error& err) {
  std::string meta = fmt::format("],\"meta\":{{\"count\":{}", count_);
  if (limit > 0) meta += fmt::format(",\"limit\":{},\"offset\":{}", limit, offset);
  meta += "}}";
  pending_.append(meta);
  count_ = 0;
  if ((err = drain())) return 0;
  if ((err = file_->CommitAs(finalPath))) return 0;
  return file_->written();
}

void PageFile::Abandon() {
  if (file_) file_->Abandon();
  pending_.clear();
  count_ = 0;
}

}  // namespace kavro::common
