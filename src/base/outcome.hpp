#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/console.hpp"
#include "base/error.hpp"

namespace kavro::base {

/// How a command ended, handed up to main, which prints its message and ends the process with
/// its status. Commands print everything else themselves while they run; the message is the
/// last word, printed after every task of the command has ended.
struct Outcome {
  enum class Stream {
    kOut,  ///< the message as it is, on standard output
    kErr,  ///< the message as it is, on standard error
    kLog,  ///< the message as a log line (time first) on standard error
  };

  int status = 0;
  Stream stream = Stream::kOut;
  std::string message;  ///< empty: nothing is printed

  static Outcome Success() { return {}; }
  static Outcome Failure(Stream stream, std::string message) {
    return {1, stream, std::move(message)};
  }
  /// The failure of `err`: `prefix`, its text and a line end on `stream`; a log line of its
  /// text alone when it aborts (Error::Abort).
  static Outcome Failed(const Error& err, Stream stream, std::string_view prefix = {}) {
    if (err.aborts()) return Failure(Stream::kLog, err.text());
    return Failure(stream, std::string(prefix) + err.text() + "\n");
  }
};

/// Prints the outcome's message on `console`.
void Print(const Outcome& outcome, Console& console);

}  // namespace kavro::base
