#include "base/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace kavro::base {
namespace {

bool stoppedSoon(const InterruptWatch& watch) {
  for (int i = 0; i < 5000 && !watch.token().stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return watch.token().stop_requested();
}

// The first signal becomes a request to stop; the handler found before comes back, both once
// the watch has seen a signal and once it ends.
TEST(InterruptWatch, FirstSignalStopsTheRunAndTheOldHandlerComesBack) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(signal, nullptr, &before), 0);
    {
      InterruptWatch watch;
      EXPECT_EQ(watch.signal(), 0);
      ASSERT_EQ(std::raise(signal), 0);
      EXPECT_TRUE(stoppedSoon(watch));
      EXPECT_EQ(watch.signal(), signal);
      struct sigaction now {};
      ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, before.sa_handler);
    }
    InterruptWatch quiet;  // a watch without a signal ends without stopping anything
    EXPECT_FALSE(quiet.token().stop_requested());
    quiet.Reraise();  // no signal: returns
  }
}

TEST(InterruptWatch, ASignalIgnoredFromTheStartStaysIgnored) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);
  {
    InterruptWatch watch;
    ASSERT_EQ(std::raise(SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(watch.token().stop_requested());
  }
  ::sigaction(SIGTERM, &old, nullptr);
}

}  // namespace
}  // namespace kavro::base
