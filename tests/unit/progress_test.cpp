// The progress bar's redraw interval.
#include "base/progress.hpp"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

// A tiny --pb-refresh-rate would redraw the bar without pause and flood the terminal.
TEST(ProgressBar, RefreshIntervalHasAFloor) {
  const std::pair<Duration, Duration> cases[] = {
      {1, 100 * kMillisecond},
      {50 * kMillisecond, 100 * kMillisecond},
      {100 * kMillisecond, 100 * kMillisecond},
      {kSecond, kSecond},
      {0, 200 * kMillisecond},
      {-kSecond, 200 * kMillisecond},
  };
  for (const auto& [requested, expected] : cases) {
    EXPECT_EQ(ProgressBar::RefreshInterval(requested), expected) << requested;
  }
}

}  // namespace
}  // namespace kavro::base
