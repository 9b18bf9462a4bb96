#include "base/console.hpp"

#include <cstdio>

namespace kavro::base {
namespace {

constexpr std::string_view kClearLine = "\r\x1b[K";

}  // namespace

void LineConsole::drawStatus() {
  writeErr("\r");
  writeErr(status_);
  writeErr("\x1b[K");  // a shorter text than the last one must not leave its tail behind
}

// Writes `text` under the lock; with a status line shown (and the stream on the terminal), the
// status line makes way for the text and comes back under it.
void LineConsole::writeAround(bool toOut, std::string_view text, bool onTerminal) {
  const bool aside = shown_ && onTerminal;
  if (aside && !lineOpen_) writeErr(kClearLine);
  if (toOut) {
    writeOut(text);
  } else {
    writeErr(text);
  }
  if (!aside) return;
  if (toOut) flushOut();
  lineOpen_ = !text.empty() && text.back() != '\n';
  if (!lineOpen_) drawStatus();
}

void LineConsole::Out(std::string_view text) {
  std::lock_guard guard(lock_);
  writeAround(true, text, shown_ && outOnTerminal());
}

void LineConsole::Err(std::string_view text) {
  // Keeps the order of the two streams on a shared terminal: what was printed on standard
  // output before an error line appears before it.
  std::lock_guard guard(lock_);
  flushOut();
  writeAround(false, text, true);
}

void LineConsole::Flush() {
  std::lock_guard guard(lock_);
  if (shown_) {
    shown_ = false;
    lineOpen_ = false;
    status_.clear();
    writeErr("\n");
  }
  flushOut();
  flushErr();
}

void LineConsole::ShowStatus(std::string_view text) {
  std::lock_guard guard(lock_);
  shown_ = true;
  status_.assign(text);
  if (lineOpen_) return;
  flushOut();
  drawStatus();
}

void LineConsole::EndStatus() {
  std::lock_guard guard(lock_);
  if (!shown_) return;
  if (!lineOpen_) writeErr("\n");
  shown_ = false;
  lineOpen_ = false;
  status_.clear();
}

void StdioConsole::writeOut(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void StdioConsole::writeErr(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

void StdioConsole::flushOut() { std::fflush(stdout); }

void StdioConsole::flushErr() { std::fflush(stderr); }

}  // namespace kavro::base
