/*
 * Checks a poll timer against real time: ticks come on schedule, a missed one arrives at once, and
 * a cancel ends a long wait.
 */
#include "base/ticker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace trel::base;
using namespace std::chrono_literals;

TEST(PollTimer, TicksEveryPeriodAndStopsWithTheContext) {
  auto timer = NewPollTimer();
  auto start = std::chrono::steady_clock::now();
  timer->Reset(30ms);
  ASSERT_TRUE(timer->Wait(Context::Background()));
  ASSERT_TRUE(timer->Wait(Context::Background()));
  // The ticks fall due 30 and 60 ms after Reset, which itself comes after `start`.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  // A tick that fell due while nobody waited is delivered at once, later ones are dropped.
  std::this_thread::sleep_for(100ms);
  auto late = std::chrono::steady_clock::now();
  ASSERT_TRUE(timer->Wait(Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - late, 20ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Far longer than the test runs, so Wait can return in time only through the cancel.
  timer->Reset(10min);
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(timer->Wait(ctx));
  stopper.join();
}
