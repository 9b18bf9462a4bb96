// The progress bar's text and the console's status line that keeps printed lines clear of it.
#include "base/progress.hpp"

#include <gtest/gtest.h>

#include "base/console.hpp"
#include "base/log.hpp"

namespace kavro::base {
namespace {

using Unit = ProgressBar::Unit;

TEST(ProgressBar, ShowsRateAndTimeLeftAndEndsFull) {
  const std::string half = "[====================>                   ]";
  const std::string quarter = "[==========>                             ]";
  const std::string start = "[>                                       ]";
  const std::string full = "[========================================]";
  struct Case {
    std::uint64_t current, total;
    Unit unit;
    Duration elapsed;
    bool done;
    std::string text;
    bool final = true;
  };
  const std::vector<Case> cases = {
      {512, 1024, Unit::kBytes, kSecond, false,
       "512 B / 1.0 KiB " + half + "  50.00% 512 B/s, 1s left"},
      {30, 120, Unit::kRows, 2 * kSecond, false,
       "30 / 120 " + quarter + "  25.00% 15 rows/s, 6s left"},
      {3, 1000, Unit::kRows, 10 * kSecond, false,
       "3 / 1000 " + start + "   0.30% 0.3 rows/s, 55m24s left"},
      // Nothing done yet, or nothing measured yet: no rate to tell.
      {0, 100, Unit::kRows, 5 * kSecond, false, "0 / 100 " + start + "   0.00%"},
      {10, 100, Unit::kRows, Duration::zero(), false,
       "10 / 100 " + quarter.substr(0, 5) + ">" + std::string(35, ' ') + "]  10.00%"},
      // A time left beyond days says nothing; it is left out.
      {1, 1ULL << 50, Unit::kBytes, kSecond, false, "1 B / 1.0 PiB " + start + "   0.00% 1 B/s"},
      {4, 4, Unit::kRows, 2 * kSecond, true, "4 / 4 " + full + " 100.00% 2.0 rows/s, done in 2s"},
      {0, 0, Unit::kBytes, kSecond, true, "0 B / 0 B " + full + " 100.00%"},
      {2048, 1024, Unit::kBytes, 500 * kMillisecond, true,
       "2.0 KiB / 1.0 KiB " + full + " 100.00% 4.0 KiB/s, done in 1s"},
      // Codes looked up against codes read; while reading goes on the total is an estimate.
      {300, 1200, Unit::kCodes, 5 * kSecond, false,
       "300 / ~1200 codes " + quarter + "  25.00% 60 codes/s, 15s left", false},
      {300, 1200, Unit::kCodes, 5 * kSecond, false,
       "300 / 1200 codes " + quarter + "  25.00% 60 codes/s, 15s left"},
      {60, 60, Unit::kCodes, 2 * kSecond, true,
       "60 / 60 codes " + full + " 100.00% 30 codes/s, done in 2s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressBar::Render(c.current, c.total, c.unit, c.elapsed, c.done, c.final), c.text)
        << c.current << "/" << c.total;
  }
}

TEST(ConsoleStatus, LinesWrittenMeanwhileClearItAndItComesBackBelow) {
  CapturedConsole run;
  run.ShowStatus("bar 1");
  run.Out("result\n");  // standard output is no terminal here: the bar is not in its way
  run.Err("a line\n");
  run.Err("a question: ");
  run.ShowStatus("bar 2");  // waits for the open line to end
  run.Err("answered\n");
  run.EndStatus();
  run.Err("after\n");
  run.ShowStatus("bar 3");  // still shown when the process ends
  run.Flush();
  EXPECT_EQ(run.out(), "result\n");
  EXPECT_EQ(run.err(),
            "\rbar 1\x1b[K"
            "\r\x1b[K"
            "a line\n"
            "\rbar 1\x1b[K"
            "\r\x1b[K"
            "a question: answered\n"
            "\rbar 2\x1b[K"
            "\n"
            "after\n"
            "\rbar 3\x1b[K\n");
}

// A tiny --pb-refresh-rate would redraw the bar without pause and flood the terminal.
TEST(ProgressBar, RefreshIntervalHasAFloor) {
  using namespace std::chrono_literals;
  const std::pair<Duration, Duration> cases[] = {
      {1ns, 100 * kMillisecond},
      {50 * kMillisecond, 100 * kMillisecond},
      {100 * kMillisecond, 100 * kMillisecond},
      {kSecond, kSecond},
      {0ns, 200 * kMillisecond},
      {-kSecond, 200 * kMillisecond},
  };
  for (const auto& [requested, expected] : cases) {
    EXPECT_EQ(ProgressBar::RefreshInterval(requested), expected) << FormatDuration(requested);
  }
}

}  // namespace
}  // namespace kavro::base
