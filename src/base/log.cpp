#include "base/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/console.hpp"

namespace kavro::base {
namespace {

// Exit hooks are process-wide by nature: what must be cleaned up when the process ends
// (temporary files) belongs to the whole process.
constexpr int kMaxHooks = 8;
std::array<std::atomic<void (*)()>, kMaxHooks> exitHooks{};
std::atomic<int> hookCount{0};

}  // namespace

std::string LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Log(Console& console, std::string_view message) { console.Err(LogLine(message)); }

void AddExitHook(void (*hook)()) {
  int slot = hookCount.fetch_add(1);
  if (slot < kMaxHooks) exitHooks[slot].store(hook);
}

void Exit(Console& console, int status) {
  int count = std::min(hookCount.load(), kMaxHooks);
  for (int i = 0; i < count; ++i) {
    if (auto hook = exitHooks[i].load()) hook();
  }
  console.Flush();
  std::_Exit(status);
}

}  // namespace kavro::base
