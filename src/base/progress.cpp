#include "base/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/console.hpp"

namespace kavro::base {
namespace {

constexpr int kBarWidth = 40;
constexpr Duration kDefaultRefresh = 200 * kMillisecond;
// Ten redraws a second is more than an eye can follow; more often only floods the terminal.
constexpr Duration kShortestRefresh = 100 * kMillisecond;

std::string formatBytes(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t total, Unit unit, Duration refresh)
    : total_(total), unit_(unit), refresh_(RefreshInterval(refresh)) {}

Duration ProgressBar::RefreshInterval(Duration requested) {
  return requested > 0 ? std::max(requested, kShortestRefresh) : kDefaultRefresh;
}

ProgressBar::~ProgressBar() {
  if (drawer_.joinable()) {
    drawer_.request_stop();
    drawer_.join();
  }
}

std::string ProgressBar::Render(std::uint64_t current, std::uint64_t total, Unit unit) {
  std::string text;
  if (unit == Unit::kBytes) {
    text = formatBytes(current) + " / " + formatBytes(total);
  } else {
    text = std::to_string(current) + " / " + std::to_string(total);
  }
  const double ratio =
      total == 0 ? 1.0 : std::min(1.0, static_cast<double>(current) / static_cast<double>(total));
  const int filled = static_cast<int>(ratio * kBarWidth);
  text += " [";
  for (int i = 0; i < kBarWidth; ++i) {
    text += i < filled ? '=' : (i == filled ? '>' : ' ');
  }
  char percent[16];
  std::snprintf(percent, sizeof percent, "] %6.2f%%", ratio * 100);
  return text + percent;
}

void ProgressBar::draw() {
  std::string line = "\r";
  line += Render(Current(), total_, unit_);
  line += "\x1b[K";  // a shorter text than the last one must not leave its tail behind
  console::Err(line);
}

void ProgressBar::Start() {
  if (drawing_ || !::isatty(STDERR_FILENO)) return;
  drawing_ = true;
  draw();
  drawer_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      // Only cancellation ends the wait early; the timeout is the redraw schedule.
      wake_.wait_for(lock, stop, std::chrono::nanoseconds(refresh_), [] { return false; });
      if (!stop.stop_requested()) draw();
    }
  });
}

void ProgressBar::Finish() {
  if (!drawing_) return;
  drawer_.request_stop();
  drawer_.join();
  drawing_ = false;
  draw();
  console::Err("\n");
}

}  // namespace kavro::base
