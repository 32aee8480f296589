/*
 * Checks the back-off periods as formatted text, without any timer or waiting; the expected values
 * hold for an unscaled cap of 15 minutes.
 */
#include "app/manifest/poll_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using trel::app::manifest::Backoff;
using trel::base::FormatDuration;

TEST(Backoff, PeriodsAfterConsecutiveFailuresWithTheDefaults) {
  Backoff b(5min, 90s);
  // 5m plus 90s, 3m, 6m and 12m; the next step of 24m is cut to 15m, which gives 20m from then on.
  const char* expected[] = {"6m30s", "8m0s", "11m0s", "17m0s", "20m0s", "20m0s", "20m0s"};
  for (const char* period : expected) EXPECT_EQ(FormatDuration(b.Failed()), period);
  auto back = b.Succeeded();
  ASSERT_TRUE(back);
  EXPECT_EQ(FormatDuration(*back), "5m0s");
  EXPECT_FALSE(b.Succeeded());                     // already normal: the timer is kept
  EXPECT_EQ(FormatDuration(b.Failed()), "6m30s");  // and backing off starts over
}

TEST(Backoff, FirstStepAboveTheCapIsCapped) {
  Backoff b(1min, 40min);
  // 40m is cut to 15m, then doubled to 30m and cut again.
  EXPECT_EQ(FormatDuration(b.Failed()), "16m0s");
  EXPECT_EQ(FormatDuration(b.Failed()), "16m0s");
  EXPECT_TRUE(b.Succeeded());
}
