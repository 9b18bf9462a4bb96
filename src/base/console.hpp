#pragma once

#include <string_view>

namespace kavro::base::console {

/// Writes `text` to standard output in one piece, under a lock shared by both streams, so that
/// lines written by concurrent tasks never mix. Callers pass whole lines, line end included.
void Out(std::string_view text);

/// The same for standard error, which is unbuffered.
void Err(std::string_view text);

/// Flushes standard output; called before the process ends. A status line still shown is ended
/// first, so nothing printed after the process lands on it.
void Flush();

/// Shows `text` (one line, no line end) as the status line on standard error, which must be a
/// terminal, in place of the one shown before. While it is shown, every whole line written by
/// Err, or by Out when standard output is a terminal too, first clears it and then draws it
/// again below the line, so a log line never lands on a progress bar.
void ShowStatus(std::string_view text);

/// Ends the status line: it stays as last shown and the next output starts on a new line.
void EndStatus();

}  // namespace kavro::base::console
