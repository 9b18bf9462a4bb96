#include "base/console.hpp"

#include <cstdio>
#include <mutex>

namespace kavro::base::console {
namespace {

// The one lock of the two streams. It is process-wide state by nature: the streams themselves
// are, and every task of a pipeline may print.
std::mutex& streamLock() {
  static std::mutex lock;
  return lock;
}

void write(std::FILE* stream, std::string_view text) {
  std::lock_guard guard(streamLock());
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

void Out(std::string_view text) { write(stdout, text); }

void Err(std::string_view text) {
  // Keeps the order of the two streams on a shared terminal: what was printed on standard
  // output before an error line appears before it.
  std::lock_guard guard(streamLock());
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void Flush() {
  std::lock_guard guard(streamLock());
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace kavro::base::console
