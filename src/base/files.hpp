#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kavro::base {

/// Whether a file could be written at `path`, found out without creating or truncating
/// anything; the error is the one opening it would give.
Error CheckWritable(const std::string& path);

/// Whether `path` is written as a stream rather than as a file of its own: "-" (standard
/// output) or an existing path that is neither a regular file nor a directory (a pipe,
/// /dev/stdout, /dev/null). AtomicFile writes such a path in place.
bool IsStreamPath(const std::string& path);

/// Whether AtomicFile::Create(path) would succeed, found out by making and removing a
/// temporary file beside `path` (nothing under `path` itself is created or truncated); a
/// stream path is checked for write access only, since opening a pipe may wait for its reader.
/// The error is the one Create would give.
Error CheckCreatable(const std::string& path);

/// Writes `bytes` as the whole new content of `path`, through an AtomicFile. `written` is the
/// number of bytes written.
Error WriteFile(const std::string& path, std::string_view bytes, std::size_t& written);

/// Reads the whole file at `path` into `out`, when it holds at most `maxBytes` bytes. Fails
/// when it cannot be opened or read (a directory) or holds more (a device that never ends),
/// never having held more than `maxBytes` + 1 bytes.
Error ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& out);

/// Whether writing to one of the two paths would change what the other names: the same file
/// on disk (links included) when both exist, else the same absolute path once "." and ".." and
/// the links of its existing leading part are resolved.
bool SameFile(const std::string& a, const std::string& b);

/// The last component of `path`: what follows its last '/', all of it when there is none.
std::string_view BaseName(std::string_view path);

/// The absolute form of `path`, with "." and ".." and the links of its existing leading part
/// resolved; `path` itself when that fails.
std::string ResolvedPath(const std::string& path);

/// A file that must not outlive the process: created with O_EXCL and mode 0600 in the run's
/// temporary directory, removed when the object goes, and also when the process ends through `Exit`
/// or on a signal that ends it (see InstallTempFileCleanup).
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { Remove(); }
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  /// Creates a new empty file in the directory `dir` named `prefix` followed by a random
  /// decimal number. Fails once the process has begun to end (Exit or a signal), so no file is
  /// made after the clean-up.
  static Error Create(std::string_view dir, std::string_view prefix, TempFile& out);

  const std::string& path() const { return path_; }
  /// Appends bytes; the file stays open until Close or Remove.
  Error Write(std::string_view bytes);
  /// Closes the file, keeping it on disk until Remove or destruction.
  Error Close();
  /// Closes and deletes the file now; harmless when there is none.
  void Remove();

 private:
  std::string path_;
  int fd_ = -1;
  int slot_ = -1;  // place in the registry of live temporary files
};

/// A file that appears under its final name only once it is whole: written under a temporary
/// name in the same directory (so the rename cannot cross file systems), renamed onto `path` by
/// Commit, and removed by Abandon, by the destructor and on every way out of the process (Exit,
/// a signal), like a TempFile. A reader of an earlier file of that name keeps reading it whole,
/// and a run cut short never leaves a file that looks complete. "-" is standard output, and a
/// path that exists but is not a regular file (a pipe, /dev/stdout, /dev/null) is written in
/// place: there the stream is the output, and renaming over it would replace the device.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { Abandon(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  Error Create(const std::string& path);
  /// Buffered; errors name the final path.
  Error Write(std::string_view bytes);
  /// Flushes, closes and renames the file into place.
  Error Commit();
  /// Like Commit, but renames the file onto `finalPath`, which must lie in the directory of
  /// the path given to Create (a name decided only once the content is complete). A stream
  /// written in place ignores `finalPath`.
  Error CommitAs(const std::string& finalPath);
  /// Drops what was written: removes the temporary file (a stream written in place stays).
  void Abandon();

  const std::string& path() const { return path_; }
  /// Bytes accepted by Write so far.
  std::size_t written() const { return written_; }

 private:
  Error flush();

  std::string path_;
  std::string tempPath_;  // empty when written in place
  int fd_ = -1;
  bool ownsFd_ = false;
  int slot_ = -1;
  std::string buffer_;
  std::size_t written_ = 0;
};

/// A name claimed for a file the run writes later: the first of `stem` + `extension`,
/// `stem` + "-1" + `extension`, "-2", ... that no file has and `taken` does not refuse, made an
/// empty file with O_EXCL, so that two runs never pick the same name. The file written there
/// later (an AtomicFile committed onto it) replaces the claim; a claim still empty when the
/// object goes, or when the process ends (Exit, a signal), is removed.
class NameClaim {
 public:
  NameClaim() = default;
  ~NameClaim() { Release(); }
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

  Error Claim(const std::string& stem, const std::string& extension,
              const std::function<bool(const std::string&)>& taken);
  const std::string& path() const { return path_; }
  /// Removes the claim when nothing has replaced it.
  void Release();

 private:
  std::string path_;
  int slot_ = -1;
};

/// Makes SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE remove the live temporary files before
/// the process ends with the signal's usual status. A signal the process was started with
/// ignored stays ignored. SIGXFSZ (a file-size limit reached) is ignored, so the write fails
/// with EFBIG and the run ends through its error path, removing its files. Call once at
/// start-up.
void InstallTempFileCleanup();

}  // namespace kavro::base
