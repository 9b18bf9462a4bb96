/*
 * Formats and draws a progress bar on the console's status line. Start draws once, then launches a
 * jthread that redraws every refresh interval while holding mutex_; its wait on wake_ ends only at
 * the timeout or a stop request. Finish stops and joins that thread before the final draw and
 * EndStatus, while the destructor stops it without a final draw. Render depends only on its
 * arguments and builds the text from the byte, rate and duration formatters here; draw takes the
 * total from totalFrom_ when one is set.
 */
#include "base/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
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
  // The unit < 5 bound stops at PiB, the last entry of kUnits.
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

// "2s", "1m4s": whole seconds, rounded up so that a bar never says 0s while work is left.
std::string formatSeconds(double seconds) {
  // Rounding up turns 0.2 seconds into 1s.
  return FormatDuration(std::chrono::seconds(static_cast<std::int64_t>(std::ceil(seconds))));
}

std::string formatRate(double perSecond, ProgressBar::Unit unit) {
  if (unit == ProgressBar::Unit::kBytes) {
    return formatBytes(static_cast<std::uint64_t>(perSecond)) + "/s";
  }
  const char* name = unit == ProgressBar::Unit::kCodes ? "codes" : "rows";
  char text[48];
  // One decimal below 10 per second ("2.5 rows/s"), whole numbers above ("60 rows/s"); byte rates
  // are truncated to whole bytes before formatting.
  std::snprintf(text, sizeof text, perSecond < 10 ? "%.1f %s/s" : "%.0f %s/s", perSecond, name);
  return text;
}

// Beyond this a time left says nothing useful; it is left out.
constexpr double kLongestEstimate = 100.0 * 3600;

}  // namespace

ProgressBar::ProgressBar(Console& console, bool errOnTerminal, std::uint64_t total, Unit unit,
                         Duration refresh)
    : console_(console),
      errOnTerminal_(errOnTerminal),
      total_(total),
      unit_(unit),
      refresh_(RefreshInterval(refresh)) {}

Duration ProgressBar::RefreshInterval(Duration requested) {
  // For example 50ms gives 100ms, 500ms stays 500ms, and zero or a negative request gives 200ms.
  return requested > Duration::zero() ? std::max(requested, kShortestRefresh) : kDefaultRefresh;
}

ProgressBar::~ProgressBar() {
  // Joins before EndStatus so the drawing thread cannot redraw after the status line has ended.
  if (drawer_.joinable()) {
    drawer_.request_stop();
    drawer_.join();
  }
  // Work that ended early leaves the bar where it stopped, on a line of its own.
  if (drawing_ && !leftShown_) console_.EndStatus();
}

// Only sets the flag that makes the destructor skip EndStatus.
void ProgressBar::LeaveShown() { leftShown_ = true; }

std::string ProgressBar::Render(std::uint64_t current, std::uint64_t total, Unit unit,
                                Duration elapsed, bool done, bool final) {
  std::string text;
  const char* estimate = final ? "" : "~";
  if (unit == Unit::kBytes) {
    text = formatBytes(current) + " / " + estimate + formatBytes(total);
  } else {
    text = std::to_string(current) + " / " + estimate + std::to_string(total);
    if (unit == Unit::kCodes) text += " codes";
  }
  // A zero total counts as full, and a current above the total is clamped to a full bar.
  const double ratio =
      total == 0 ? 1.0 : std::min(1.0, static_cast<double>(current) / static_cast<double>(total));
  // Truncated: a ratio of 0.5 gives 20 '=' followed by '>' in column 20; at 1.0 all 40 columns are
  // '=' and no '>' is drawn.
  const int filled = static_cast<int>(ratio * kBarWidth);
  text += " [";
  for (int i = 0; i < kBarWidth; ++i) {
    text += i < filled ? '=' : (i == filled ? '>' : ' ');
  }
  char percent[16];
  std::snprintf(percent, sizeof percent, "] %6.2f%%", ratio * 100);
  text += percent;

  const double seconds = std::chrono::duration<double>(elapsed).count();
  // No rate or time left until some time has passed and something was counted, which also keeps
  // the divisions below away from zero.
  if (seconds <= 0 || current == 0) return text;
  const double rate = static_cast<double>(current) / seconds;
  text.append(" ").append(formatRate(rate, unit));
  if (done) return text.append(", done in ").append(formatSeconds(seconds));
  // Work left over the current rate, e.g. 900 codes at 60 per second gives 15s; a current at or
  // above the total gives 0.
  const double left = static_cast<double>(total > current ? total - current : 0) / rate;
  if (left <= kLongestEstimate) text.append(", ").append(formatSeconds(left)).append(" left");
  return text;
}

void ProgressBar::draw(bool done) {
  const auto elapsed =
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started_);
  const Estimate total = totalFrom_ ? totalFrom_() : Estimate{Total(), true};
  console_.ShowStatus(Render(Current(), total.count, unit_, elapsed, done, total.final));
}

void ProgressBar::Start() {
  // A second Start does nothing; off a terminal drawing_ stays false, so Finish and the destructor
  // draw nothing either.
  if (drawing_ || !errOnTerminal_) return;
  drawing_ = true;
  started_ = std::chrono::steady_clock::now();
  // The first draw happens at once, before the first interval has passed.
  draw(false);
  drawer_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      // Only cancellation ends the wait early; the timeout is the redraw schedule.
      wake_.wait_for(lock, stop, refresh_, [] { return false; });
      // Checked again because the wait also returns on a stop request, which must not lead to one
      // more draw.
      if (!stop.stop_requested()) draw(false);
    }
  });
}

void ProgressBar::Finish() {
  if (!drawing_) return;
  drawer_.request_stop();
  // Joined before the final draw so that it cannot interleave with a periodic one.
  drawer_.join();
  // Cleared so that the destructor does not end the status line a second time and a repeated
  // Finish returns early.
  drawing_ = false;
  draw(true);
  console_.EndStatus();
}

}  // namespace kavro::base
