#pragma once

#include <string>
#include <string_view>

namespace kavro::base {

class Console;

/// "YYYY/MM/DD HH:MM:SS <message>" (local time) with a line end.
std::string LogLine(std::string_view message);

/// Writes LogLine(message) to standard error of `console`.
void Log(Console& console, std::string_view message);

/// Ends the process with `status`: runs the registered exit hooks (removal of live temporary
/// files), flushes both streams of `console`, and exits without unwinding other threads. Only main
/// calls it, once every command has returned.
[[noreturn]] void Exit(Console& console, int status);

/// Registers a hook that Exit runs before the process ends. Hooks must be safe to run from any
/// thread; they run in the order registered.
void AddExitHook(void (*hook)());

}  // namespace kavro::base
