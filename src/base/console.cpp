#include "base/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace kavro::base {
namespace {

constexpr std::string_view kClearLine = "\r\x1b[K";

class StdioConsole final : public LineConsole {
 protected:
  void writeOut(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  }
  void writeErr(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  }
  void flushOut() override { std::fflush(stdout); }
  void flushErr() override { std::fflush(stderr); }
  bool outOnTerminal() const override { return ::isatty(STDOUT_FILENO) != 0; }
};

// Process-wide by nature, as the streams themselves are.
std::atomic<Console*>& current() {
  static std::atomic<Console*> console{&Terminal()};
  return console;
}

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

Console& Terminal() {
  static StdioConsole terminal;
  return terminal;
}

Console& Current() { return *current().load(); }

Redirect::Redirect(Console& console) : previous_(current().exchange(&console)) {}

Redirect::~Redirect() { current().store(previous_); }

}  // namespace kavro::base
