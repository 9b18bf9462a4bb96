#pragma once

#include <string_view>

namespace kavro::base::console {

/// Writes `text` to standard output in one piece, under a lock shared by both streams, so that
/// lines written by concurrent tasks never mix. Callers pass whole lines, line end included.
void Out(std::string_view text);

/// The same for standard error, which is unbuffered.
void Err(std::string_view text);

/// Flushes standard output; called before the process ends.
void Flush();

}  // namespace kavro::base::console
