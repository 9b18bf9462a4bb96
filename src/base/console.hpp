#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace kavro::base {

/// Where a command's output goes: standard output, standard error and the status line drawn on
/// standard error. Every method is safe to call from any thread; callers pass whole lines, line
/// end included, so that lines written by concurrent tasks never mix.
class Console {
 public:
  virtual ~Console() = default;

  /// Writes `text` to standard output in one piece.
  virtual void Out(std::string_view text) = 0;
  /// The same for standard error. What was written to standard output before comes first.
  virtual void Err(std::string_view text) = 0;
  /// Shows `text` (one line, no line end) as the status line on standard error, in place of the
  /// one shown before. While it is shown, every whole line written by Err, or by Out when
  /// standard output is a terminal too, first clears it and then draws it again below the
  /// line, so a log line never lands on a progress bar.
  virtual void ShowStatus(std::string_view text) = 0;
  /// Ends the status line: it stays as last shown and the next output starts on a new line.
  virtual void EndStatus() = 0;
  /// Ends a status line still shown, so nothing printed after the process lands on it, and
  /// flushes both streams.
  virtual void Flush() = 0;
};

/// The status-line rules of Console over two byte sinks, under one lock shared by both.
class LineConsole : public Console {
 public:
  void Out(std::string_view text) final;
  void Err(std::string_view text) final;
  void ShowStatus(std::string_view text) final;
  void EndStatus() final;
  void Flush() final;

 protected:
  virtual void writeOut(std::string_view bytes) = 0;
  virtual void writeErr(std::string_view bytes) = 0;
  virtual void flushOut() {}
  virtual void flushErr() {}
  /// Whether standard output shares the terminal of the status line.
  virtual bool outOnTerminal() const { return false; }

 private:
  void drawStatus();
  void writeAround(bool toOut, std::string_view text, bool onTerminal);

  std::mutex lock_;
  bool shown_ = false;
  bool lineOpen_ = false;  // the last text written ended inside a line: no status below it yet
  std::string status_;
};

/// A console that keeps what is written, for a test to read back; standard output counts as no
/// terminal. Not for reading while a writer still runs.
class CapturedConsole : public LineConsole {
 public:
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 protected:
  void writeOut(std::string_view bytes) override { out_.append(bytes); }
  void writeErr(std::string_view bytes) override { err_.append(bytes); }

 private:
  std::string out_;
  std::string err_;
};

/// Passes everything on to `inner`, but what would go to standard output goes to its standard
/// error: for a command whose standard output is kept for one document (--json).
class AsideConsole final : public Console {
 public:
  explicit AsideConsole(Console& inner) : inner_(inner) {}
  void Out(std::string_view text) override { inner_.Err(text); }
  void Err(std::string_view text) override { inner_.Err(text); }
  void ShowStatus(std::string_view text) override { inner_.ShowStatus(text); }
  void EndStatus() override { inner_.EndStatus(); }
  void Flush() override { inner_.Flush(); }

 private:
  Console& inner_;
};

/// The console of the process's own two streams. `outOnTerminal`: whether standard output
/// shares the terminal of the status line, as found at start-up. Make one per process.
class StdioConsole final : public LineConsole {
 public:
  explicit StdioConsole(bool outOnTerminal) : outOnTerminal_(outOnTerminal) {}

 protected:
  void writeOut(std::string_view bytes) override;
  void writeErr(std::string_view bytes) override;
  void flushOut() override;
  void flushErr() override;
  bool outOnTerminal() const override { return outOnTerminal_; }

 private:
  const bool outOnTerminal_;
};

}  // namespace kavro::base
