#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/duration.hpp"

namespace kavro::base {

/// A progress bar on standard error. Tasks advance it with Add from any thread; a drawing
/// thread of its own redraws it in place every refresh interval. When standard error is not a
/// terminal nothing is drawn at all, so logs and redirected output stay clean. A bar that is
/// never started (silent runs) prints nothing.
class ProgressBar {
 public:
  enum class Unit { kBytes, kPlain };

  ProgressBar(std::uint64_t total, Unit unit, Duration refresh);
  /// Stops the drawing thread without a final draw.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  /// Starts drawing (on a terminal only).
  void Start();
  void Add(std::uint64_t n) { current_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Current() const { return current_.load(std::memory_order_relaxed); }
  /// Stops drawing; on a terminal, draws the final state and ends its line.
  void Finish();

  /// The bar's text for a state, without the leading carriage return: counts, a 40-column bar
  /// and the percentage, e.g. "1.5 MiB / 3.0 MiB [====================>                   ]
  /// 50.00%".
  static std::string Render(std::uint64_t current, std::uint64_t total, Unit unit);

  /// The interval the bar redraws at when asked for `requested`: at least 100ms, and 200ms for
  /// a request that is not positive.
  static Duration RefreshInterval(Duration requested);

 private:
  void draw();

  const std::uint64_t total_;
  const Unit unit_;
  const Duration refresh_;
  std::atomic<std::uint64_t> current_{0};
  bool drawing_ = false;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread drawer_;
};

}  // namespace kavro::base
