#include "app/manifest/poll_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using trel::app::manifest::Backoff;
using trel::base::FormatDuration;

TEST(Backoff, PeriodsAfterConsecutiveFailuresWithTheDefaults) {
  Backoff b(5min, 90s);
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
  EXPECT_EQ(FormatDuration(b.Failed()), "16m0s");
  EXPECT_EQ(FormatDuration(b.Failed()), "16m0s");
  EXPECT_TRUE(b.Succeeded());
}

TEST(SteadyTimer, TicksEveryPeriodAndStopsWithTheContext) {
  auto timer = trel::app::manifest::NewPollTimer();
  auto start = std::chrono::steady_clock::now();
  timer->Reset(30ms);
  ASSERT_TRUE(timer->Wait(trel::base::Context::Background()));
  ASSERT_TRUE(timer->Wait(trel::base::Context::Background()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  // A tick that fell due while nobody waited is delivered at once, later ones are dropped.
  std::this_thread::sleep_for(100ms);
  auto late = std::chrono::steady_clock::now();
  ASSERT_TRUE(timer->Wait(trel::base::Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - late, 20ms);

  auto [ctx, cancel] = trel::base::WithCancel(trel::base::Context::Background());
  timer->Reset(10min);
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(timer->Wait(ctx));
  stopper.join();
}
