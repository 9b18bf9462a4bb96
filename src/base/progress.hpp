#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/duration.hpp"

namespace kavro::base {

class Console;

/// A progress bar on standard error, drawn as the console's status line so that lines printed
/// meanwhile stay clear of it. Tasks advance it with Add from any thread; a drawing thread of
/// its own redraws it in place every refresh interval. When standard error is not a terminal
/// nothing is drawn at all, so logs and redirected output stay clean. A bar that is never
/// started (silent runs) prints nothing.
class ProgressBar {
 public:
  enum class Unit { kBytes, kRows, kCodes };

  /// A total that is learnt as the work goes: its count so far, and whether that is final.
  struct Estimate {
    std::uint64_t count = 0;
    bool final = true;
  };

  /// A bar drawn on `console`'s status line when `errOnTerminal` (standard error is a
  /// terminal); the console must outlive the bar.
  ProgressBar(Console& console, bool errOnTerminal, std::uint64_t total, Unit unit,
              Duration refresh);
  /// Stops the drawing thread without a final draw.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  /// Sets the total; for a bar that learns its total as the work goes (see also TotalFrom).
  void SetTotal(std::uint64_t total) { total_.store(total, std::memory_order_relaxed); }
  std::uint64_t Total() const { return total_.load(std::memory_order_relaxed); }
  /// Asks `total` for the total at every draw instead; set before Start.
  void TotalFrom(std::function<Estimate()> total) { totalFrom_ = std::move(total); }

  /// Starts drawing (on a terminal only).
  void Start();
  void Add(std::uint64_t n) { current_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Current() const { return current_.load(std::memory_order_relaxed); }
  /// The work is done: stops drawing; on a terminal, draws the final state with the average
  /// rate and the time taken, and ends its line.
  void Finish();
  /// The work failed and the run ends with a line of its own: stops drawing but leaves the
  /// status line shown, so that line clears it and it stays below, as last drawn, to the end.
  void LeaveShown();

  /// The bar's text for a state: counts, a 40-column bar, the percentage, and once `elapsed`
  /// (since Start) shows progress, the rate and the time left; when `done`, the average rate
  /// and the time taken instead. The counts are shown as they are, so a total that does not
  /// match the work shows as a bar that never fills. For example "1.5 MiB / 3.0 MiB [=====>
  /// ]  50.00% 512.0 KiB/s, 3s left" or "120 / 120 [==========] 100.00% 60 rows/s, done in 2s".
  /// Codes read "300 / 1200 codes [...] 25.00% 60 codes/s, 15s left"; a total that is not
  /// `final` yet (an estimate) shows as "~1200".
  static std::string Render(std::uint64_t current, std::uint64_t total, Unit unit, Duration elapsed,
                            bool done, bool final = true);

  /// The interval the bar redraws at when asked for `requested`: at least 100ms, and 200ms for
  /// a request that is not positive.
  static Duration RefreshInterval(Duration requested);

 private:
  void draw(bool done);

  Console& console_;
  const bool errOnTerminal_;
  std::atomic<std::uint64_t> total_;
  std::function<Estimate()> totalFrom_;
  const Unit unit_;
  const Duration refresh_;
  std::atomic<std::uint64_t> current_{0};
  bool drawing_ = false;
  bool leftShown_ = false;
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread drawer_;
};

}  // namespace kavro::base
