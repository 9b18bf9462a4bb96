#include "common/output/page_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavro::common {
namespace {

// Items are handed to the file in pieces of this size: the file's own small buffer would
// otherwise make a system call every few items.
constexpr std::size_t kPieceBytes = 64 * 1024;

constexpr std::string_view kHead = "{\"items\":[";

}  // namespace

base::Error PageFile::Start(const std::string& path) {
  spooled_ = false;
  count_ = 0;
  pending_.clear();
  if (base::Error err = file_.emplace().Create(path)) return err;
  pending_.append(kHead);
  return {};
}

base::Error PageFile::StartSpooled() {
  spooled_ = true;
  spilled_ = false;
  count_ = 0;
  pending_.clear();
  pending_.append(kHead);
  return {};
}

base::Error PageFile::drain() {
  base::Error err = spooled_ ? spill_.Write(pending_) : file_->Write(pending_);
  pending_.clear();
  return err;
}

base::Error PageFile::put(std::string_view bytes) {
  pending_.append(bytes);
  if (!spooled_) return pending_.size() >= kPieceBytes ? drain() : base::Error{};
  if (!spilled_) {
    if (pending_.size() <= kSpoolBytes) return {};
    if (base::Error err = base::TempFile::Create("output_page", spill_)) return err;
    spilled_ = true;
    base::Error err = drain();
    // The spool's memory is not needed again for this page.
    std::string().swap(pending_);
    return err;
  }
  return pending_.size() >= kPieceBytes ? drain() : base::Error{};
}

base::Error PageFile::Add(std::string_view item) {
  if (count_++ > 0) {
    if (base::Error err = put(",")) return err;
  }
  return put(item);
}

std::size_t PageFile::Finish(const std::string& spooledPath, std::int64_t limit,
                             std::int64_t offset, base::Error& err) {
  std::string meta = fmt::format("],\"meta\":{{\"count\":{}", count_);
  if (limit > 0) meta += fmt::format(",\"limit\":{},\"offset\":{}", limit, offset);
  meta += "}}";
  pending_.append(meta);
  count_ = 0;
  if (!spooled_) {
    if ((err = drain())) return 0;
    if ((err = file_->Finish())) return 0;
    return file_->written();
  }
  if ((err = file_.emplace().Create(spooledPath))) return 0;
  if (spilled_) {
    if ((err = drain())) return 0;
    if ((err = spill_.Close())) return 0;
    const int fd = ::open(spill_.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = base::Error::Msg(fmt::format("open {}: {}", spill_.path(), std::strerror(errno)));
      return 0;
    }
    std::string piece(kPieceBytes, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Error::Msg(fmt::format("read {}: {}", spill_.path(), std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      if ((err = file_->Write(std::string_view(piece.data(), static_cast<std::size_t>(n))))) {
        break;
      }
    }
    ::close(fd);
    spill_.Remove();
    spilled_ = false;
    if (err) return 0;
  } else if ((err = file_->Write(pending_))) {
    return 0;
  }
  pending_.clear();
  if (pending_.capacity() > kSpoolBytes) std::string().swap(pending_);
  if ((err = file_->Finish())) return 0;
  return file_->written();
}

}  // namespace kavro::common
