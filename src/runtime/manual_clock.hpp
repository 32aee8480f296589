// The one test double of Clock: time moves only when the code under test sleeps (or the test
// calls Advance), and tickers tick only when the test calls Tick. Every sleep and every ticker
// period is recorded, so that tests check an agent's timing without waiting for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/clock.hpp"

namespace trel::runtime {

class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  base::Clock::time_point Now() override;
  base::WallClock::time_point WallNow() override;
  // Records `d`, moves the time on by it, runs `onSleep` and returns at once: false when `ctx`
  // ended (before, or in the hook).
  bool Sleep(const base::Context& ctx, base::Duration d) override;
  // Records `period`, as every Reset of the ticker does. Its Wait blocks until a Tick is given
  // (ticks given while nobody waits are kept) or its context ends. The clock must be held by a
  // shared_ptr and outlive nothing it handed out.
  std::unique_ptr<Ticker> NewTicker(base::Duration period) override;

  // Set before the code under test runs. Called after each Sleep is recorded, outside the lock:
  // it may cancel the sleeper's context or block the sleeper until the test lets it go.
  std::function<void(const base::Context& ctx, base::Duration d)> onSleep;

  void Advance(base::Duration d);
  void SetWallNow(base::WallClock::time_point t);
  // One tick for the next ticker Wait.
  void Tick();

  std::vector<base::Duration> Sleeps();
  // Every period a ticker was started or reset with, in order.
  std::vector<base::Duration> Periods();
  // Callers blocked in a ticker Wait, and ticks given that no Wait has taken yet.
  int Waiting();
  int PendingTicks();

 private:
  class ManualTicker;
  bool waitTick(const base::Context& ctx);
  void recordPeriod(base::Duration period);

  std::mutex mu_;
  std::condition_variable cv_;
  base::Clock::time_point now_{std::chrono::hours(1)};
  base::WallClock::time_point wallNow_{std::chrono::hours(24 * 365 * 50)};
  std::vector<base::Duration> sleeps_;
  std::vector<base::Duration> periods_;
  int ticks_ = 0;
  int waiting_ = 0;
};

}  // namespace trel::runtime
