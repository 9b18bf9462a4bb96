#include "base/console.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace kavro::base::console {
namespace {

// The one lock of the two streams. It is process-wide state by nature: the streams themselves
// are, and every task of a pipeline may print.
std::mutex& streamLock() {
  static std::mutex lock;
  return lock;
}

// The status line of standard error, guarded by the stream lock like the streams it is drawn on.
struct Status {
  bool shown = false;
  bool lineOpen = false;  // the last text written ended inside a line: no status below it yet
  std::string text;
};

Status& status() {
  static Status state;
  return state;
}

constexpr std::string_view kClearLine = "\r\x1b[K";

void putErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void drawStatus(Status& state) {
  putErr("\r");
  putErr(state.text);
  putErr("\x1b[K");  // a shorter text than the last one must not leave its tail behind
}

// Writes `text` to `stream` under the lock; with a status line shown (and `stream` on the
// terminal), the status line makes way for the text and comes back under it.
void writeAround(std::FILE* stream, std::string_view text, bool onTerminal) {
  Status& state = status();
  const bool aside = state.shown && onTerminal;
  if (aside && !state.lineOpen) putErr(kClearLine);
  std::fwrite(text.data(), 1, text.size(), stream);
  if (!aside) return;
  if (stream != stderr) std::fflush(stream);
  state.lineOpen = !text.empty() && text.back() != '\n';
  if (!state.lineOpen) drawStatus(state);
}

}  // namespace

void Out(std::string_view text) {
  std::lock_guard guard(streamLock());
  writeAround(stdout, text, status().shown && ::isatty(STDOUT_FILENO));
}

void Err(std::string_view text) {
  // Keeps the order of the two streams on a shared terminal: what was printed on standard
  // output before an error line appears before it.
  std::lock_guard guard(streamLock());
  std::fflush(stdout);
  writeAround(stderr, text, true);
}

void Flush() {
  std::lock_guard guard(streamLock());
  if (status().shown) {
    status() = {};
    putErr("\n");
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

void ShowStatus(std::string_view text) {
  std::lock_guard guard(streamLock());
  Status& state = status();
  state.shown = true;
  state.text.assign(text);
  if (state.lineOpen) return;
  std::fflush(stdout);
  drawStatus(state);
}

void EndStatus() {
  std::lock_guard guard(streamLock());
  Status& state = status();
  if (!state.shown) return;
  if (!state.lineOpen) putErr("\n");
  state = {};
}

}  // namespace kavro::base::console
