#include "base/byte_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace kavro::base {
namespace {

// "open x: no such file or directory": the system's reason in the lower-case form users see
// from other command-line tools.
Error lowerCaseSystemError(const char* op, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::Msg(std::string(op) + " " + path + ": " + reason);
}

}  // namespace

Error StringSource::Read(char* buffer, size_t size, size_t& got) {
  got = std::min(size, text_.size());
  if (got > 0) std::memcpy(buffer, text_.data(), got);
  text_.remove_prefix(got);
  return {};
}

Error StatFile(const std::string& path, std::uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lowerCaseSystemError("stat", path, errno);
  size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

Error FileSource::Open(const std::string& path, std::unique_ptr<FileSource>& out) {
  // "-" is standard input, taken on a descriptor of its own so that closing the source leaves
  // the process's standard input alone.
  int fd = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                       : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lowerCaseSystemError("open", path, errno);
  struct stat st {};
  const bool stream = ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  // Private constructor: make_unique cannot reach it.
  out.reset(new FileSource(fd, path, stream));
  return {};
}

bool IsStreamFile(const std::string& path) {
  // Standard input is read once, whatever it is connected to.
  if (path == "-") return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 &&
         (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

bool FileSource::WouldWait() const {
  if (!stream_) return false;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

FileSource::~FileSource() { ::close(fd_); }

Error FileSource::Size(std::uint64_t& size) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lowerCaseSystemError("stat", path_, errno);
  size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

Error FileSource::Read(char* buffer, size_t size, size_t& got) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return {};
    }
    if (errno != EINTR) return lowerCaseSystemError("read", path_, errno);
  }
}

}  // namespace kavro::base
