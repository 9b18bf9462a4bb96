#pragma once

#include <string_view>

namespace kavro::base {

/// Writes "YYYY/MM/DD HH:MM:SS <message>" (local time) and a line end to standard error.
void Log(std::string_view message);

/// Logs the message, then ends the process with status 1 (see Exit).
[[noreturn]] void Fatal(std::string_view message);

/// Ends the process with `status`: runs the registered exit hooks (removal of live temporary
/// files), flushes both streams, and exits without unwinding other threads.
[[noreturn]] void Exit(int status);

/// Registers a hook that Exit runs before the process ends. Hooks must be safe to run from any
/// thread; they run in the order registered.
void AddExitHook(void (*hook)());

}  // namespace kavro::base
