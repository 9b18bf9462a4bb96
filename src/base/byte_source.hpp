#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace kavro::base {

/// Where a reader gets its bytes: a file, or a string in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Fills up to `size` bytes of `buffer`; `got` 0 means end of input.
  virtual Error Read(char* buffer, size_t size, size_t& got) = 0;
  /// True when the next Read would wait for more input (a pipe whose writer is slow), so a
  /// reader can pass on what it holds first.
  virtual bool WouldWait() const { return false; }
};

/// The bytes of a text held by the caller.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  Error Read(char* buffer, size_t size, size_t& got) override;

 private:
  std::string_view text_;
};

/// The size of the file at `path`; the error carries the system's reason ("stat <path>: ...").
Error StatFile(const std::string& path, std::uint64_t& size);

/// Whether `path` names a pipe, FIFO, socket or character device: input that can be read only
/// once and may arrive over time; "-" (standard input) always counts as one. False for a
/// regular file and when `path` cannot be looked up.
bool IsStreamFile(const std::string& path);

/// A file opened for reading; closed by the destructor.
class FileSource : public ByteSource {
 public:
  /// Opens `path` ("-": standard input); on failure `out` stays empty and the error carries the
  /// system's reason.
  static Error Open(const std::string& path, std::unique_ptr<FileSource>& out);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  /// The file's size in bytes, from the open descriptor.
  Error Size(std::uint64_t& size) const;
  Error Read(char* buffer, size_t size, size_t& got) override;
  /// Always false for a regular file.
  bool WouldWait() const override;

 private:
  explicit FileSource(int fd, std::string path, bool stream)
      : fd_(fd), path_(std::move(path)), stream_(stream) {}
  int fd_;
  std::string path_;
  bool stream_;
};

}  // namespace kavro::base
