/*
 * Checks that the test build links and formats one second as "1s".
 */
#include <gtest/gtest.h>

#include "base/duration.hpp"

TEST(Smoke, Builds) { EXPECT_EQ(kavro::base::FormatDuration(kavro::base::kSecond), "1s"); }
