#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "base/log.hpp"

namespace kavro::base {
namespace {

constexpr std::size_t kBufferSize = 4096;

Error systemError(std::string_view operation, const std::string& path, int err) {
  return Error::Msg(std::string(operation) + " " + path + ": " + std::strerror(err));
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The live temporary files, by path, for the exit hook and the signal handler. It is
// process-wide because a fatal line or a signal ends the whole process, whichever task owns the
// file; the slots are fixed-size so the signal handler only reads memory and calls unlink.
constexpr int kSlots = 64;
constexpr size_t kMaxPath = 4096;
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<bool> ready{false};
  // Non-zero for a name claim: removed only while the path is still that empty file, since
  // the run's own complete file may have replaced it.
  std::atomic<unsigned long> inode{0};
  char path[kMaxPath];
};
std::array<Slot, kSlots> liveFiles;

int registerFile(const std::string& path) {
  if (path.size() >= kMaxPath) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (liveFiles[i].used.compare_exchange_strong(expected, true)) {
      std::memcpy(liveFiles[i].path, path.c_str(), path.size() + 1);
      liveFiles[i].ready.store(true);
      return i;
    }
  }
  return -1;
}

// Whether the file at `path` is still the empty claim `inode`; only system calls, for the
// signal handler.
bool stillClaimed(const char* path, unsigned long inode) {
  struct stat st {};
  return ::stat(path, &st) == 0 && st.st_ino == inode && st.st_size == 0;
}

void unregisterFile(int slot) {
  if (slot < 0) return;
  liveFiles[slot].inode.store(0);
  liveFiles[slot].ready.store(false);
  liveFiles[slot].used.store(false);
}

// Set once the process has started to end: from then on no temporary file may be created, as
// another thread could otherwise make one after the live files were removed and just before
// the process is gone.
std::atomic<bool> ending{false};
// Creations under way: each registers its path before the file exists, so the removal waits for
// them to finish rather than unlinking a path whose file appears a moment later.
std::atomic<int> creating{0};

void removeLiveFiles() {
  ending.store(true);
  // Bounded, because a signal may arrive on the very thread that is creating a file.
  for (int i = 0; i < 1000 && creating.load() > 0; ++i) {
    struct timespec pause {
      0, 100'000
    };
    ::nanosleep(&pause, nullptr);
  }
  for (Slot& slot : liveFiles) {
    if (!slot.ready.load()) continue;
    const unsigned long inode = slot.inode.load();
    if (inode == 0 || stillClaimed(slot.path, inode)) ::unlink(slot.path);
  }
}

void onFatalSignal(int signal) {
  removeLiveFiles();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::atomic<bool> hookInstalled{false};

void ensureExitHook() {
  if (!hookInstalled.exchange(true)) AddExitHook(removeLiveFiles);
}

// Makes a new file exclusively under the first free name `nextName` gives (of 100 tries), entered
// in the registry of live files before it exists, so that no way out of the process can leave
// it behind. Returns 0, or ECANCELED once the process has begun to end, EEXIST when no name was
// free, or the error of the open, with `path` the name it failed on.
int createLiveFile(const std::function<std::string()>& nextName, int flags, mode_t mode,
                   std::string& path, int& fd, int& slot) {
  ensureExitHook();
  creating.fetch_add(1);
  struct Done {
    ~Done() { creating.fetch_sub(1); }
  } done;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (ending.load()) return ECANCELED;
    path = nextName();
    slot = registerFile(path);
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      int err = errno;
      unregisterFile(slot);
      slot = -1;
      if (err == EEXIST) continue;
      return err;
    }
    if (ending.load()) {
      ::close(fd);
      ::unlink(path.c_str());
      unregisterFile(slot);
      fd = slot = -1;
      return ECANCELED;
    }
    return 0;
  }
  return EEXIST;
}

}  // namespace

Error CheckWritable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return systemError("open", path, EISDIR);
    if (::access(path.c_str(), W_OK) != 0) return systemError("open", path, errno);
    return {};
  }
  if (errno != ENOENT) return systemError("open", path, errno);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return systemError("open", path, errno);
  return {};
}

bool IsStreamPath(const std::string& path) {
  if (path == "-") return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

Error CheckCreatable(const std::string& path) {
  if (path == "-") return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return CheckWritable(path);
  AtomicFile probe;
  if (Error err = probe.Create(path)) return err;
  probe.Abandon();
  return {};
}

Error WriteFile(const std::string& path, std::string_view bytes, std::size_t& written) {
  written = 0;
  AtomicFile file;
  if (Error err = file.Create(path)) return err;
  if (Error err = file.Write(bytes)) return err;
  if (Error err = file.Commit()) return err;
  written = file.written();
  return {};
}

Error ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char buffer[kBufferSize];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) return {};
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      out.clear();
      return Error::Msg("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  // At least one does not exist yet: only its spelling can tell where it would be made.
  return ResolvedPath(a) == ResolvedPath(b);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ResolvedPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(path, ec);
  if (!ec) out = std::filesystem::weakly_canonical(out, ec);
  return ec ? path : out.string();
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), slot_(other.slot_) {
  other.path_.clear();
  other.fd_ = -1;
  other.slot_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    slot_ = other.slot_;
    other.path_.clear();
    other.fd_ = -1;
    other.slot_ = -1;
  }
  return *this;
}

Error TempFile::Create(std::string_view dir, std::string_view prefix, TempFile& out) {
  ensureExitHook();
  out.Remove();
  std::string base(dir.empty() ? "/tmp" : dir);
  if (base.back() != '/') base.push_back('/');
  base.append(prefix);
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string path;
  int fd = -1, slot = -1;
  // O_EXCL: never an existing file; 0600: the chunk's rows are the user's data.
  const int err =
      createLiveFile([&] { return base + std::to_string(random() % 10'000'000'000ULL); }, O_RDWR,
                     0600, path, fd, slot);
  if (err == ECANCELED) return Error::Msg("create temporary file: the process is ending");
  if (err == EEXIST) return Error::Msg("create temporary file " + base + "...: no free name");
  if (err != 0) return systemError("create temporary file", path, err);
  out.path_ = std::move(path);
  out.fd_ = fd;
  out.slot_ = slot;
  return {};
}

Error TempFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Error::Msg("write " + path_ + ": file is closed");
  return writeAll(fd_, bytes, path_);
}

Error TempFile::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? Error{} : systemError("close", path_, errno);
}

void TempFile::Remove() {
  Close();
  if (!path_.empty()) ::unlink(path_.c_str());
  unregisterFile(slot_);
  slot_ = -1;
  path_.clear();
}

Error AtomicFile::Create(const std::string& path) {
  Abandon();
  path_ = path;
  written_ = 0;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return systemError("open", path, EISDIR);
    // Write-only: holding the read end of a pipe would keep it open after its reader left.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return systemError("open", path, errno);
    ownsFd_ = true;
    return {};
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  int fd = -1, slot = -1;
  // 0666 before the mask, as the final file would be made: the rename keeps the mode.
  const int err = createLiveFile(
      [&] {
        return dir + "." + name + "." + std::to_string(random() % 1'000'000'000ULL) + ".part";
      },
      O_WRONLY, 0666, temp, fd, slot);
  if (err == ECANCELED) return Error::Msg("open " + path + ": the process is ending");
  if (err == EEXIST) return Error::Msg("open " + path + ": no free temporary name beside it");
  if (err != 0) return systemError("open", path, err);
  fd_ = fd;
  ownsFd_ = true;
  tempPath_ = std::move(temp);
  slot_ = slot;
  return {};
}

Error AtomicFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Error::Msg("write " + path_ + ": file is closed");
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (Error err = flush()) return err;
    if (bytes.size() >= kBufferSize) {
      if (Error err = writeAll(fd_, bytes, path_)) return err;
      written_ += bytes.size();
      return {};
    }
  }
  buffer_.append(bytes);
  written_ += bytes.size();
  return {};
}

Error AtomicFile::flush() {
  Error err = writeAll(fd_, buffer_, path_);
  buffer_.clear();
  return err;
}

Error AtomicFile::Commit() { return CommitAs(path_); }

Error AtomicFile::CommitAs(const std::string& finalPath) {
  if (fd_ < 0) return Error::Msg("write " + path_ + ": file is closed");
  Error err = flush();
  if (ownsFd_ && ::close(fd_) != 0 && !err) err = systemError("close", path_, errno);
  fd_ = -1;
  ownsFd_ = false;
  if (!tempPath_.empty()) {
    if (!err && ::rename(tempPath_.c_str(), finalPath.c_str()) != 0) {
      err = systemError("rename", finalPath, errno);
    }
    if (err) ::unlink(tempPath_.c_str());
    unregisterFile(slot_);
    slot_ = -1;
    tempPath_.clear();
  }
  return err;
}

void AtomicFile::Abandon() {
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ownsFd_ = false;
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  unregisterFile(slot_);
  slot_ = -1;
  tempPath_.clear();
  buffer_.clear();
}

Error NameClaim::Claim(const std::string& stem, const std::string& extension,
                       const std::function<bool(const std::string&)>& taken) {
  Release();
  ensureExitHook();
  for (int counter = 0; counter < 1000; ++counter) {
    std::string path =
        counter == 0 ? stem + extension : stem + "-" + std::to_string(counter) + extension;
    if (taken && taken(path)) continue;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return systemError("open", path, errno);
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    path_ = std::move(path);
    if (known) {
      slot_ = registerFile(path_);
      if (slot_ >= 0) liveFiles[slot_].inode.store(st.st_ino);
    }
    return {};
  }
  return Error::Msg("open " + stem + extension + ": no free name of that form");
}

void NameClaim::Release() {
  if (slot_ >= 0) {
    const unsigned long inode = liveFiles[slot_].inode.load();
    if (stillClaimed(path_.c_str(), inode)) ::unlink(path_.c_str());
    unregisterFile(slot_);
  }
  slot_ = -1;
  path_.clear();
}

void InstallTempFileCleanup() {
  ensureExitHook();
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  // SIGPIPE: output piped into a reader that quits early; SIGHUP: the terminal went away.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    // A signal ignored from the start (nohup, a background job) was meant not to end the run.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  // Past a file-size limit (ulimit -f) the default action ends the process on the spot, leaving
  // its temporary files (chunks of the user's rows, a page being written) behind; ignored, the
  // write fails with EFBIG and the run ends through its error path, which removes them.
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace kavro::base
