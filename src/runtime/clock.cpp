/*
 * Provides the process's real clock and a ticker whose ticks lie on a fixed grid counted from its
 * last reset.
 */
#include "runtime/clock.hpp"

#include <algorithm>

namespace trel::runtime {
namespace {

class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(base::Duration period) { Reset(period); }
  void Reset(base::Duration period) override {
    // A period below a nanosecond would never move the grid on.
    period_ = std::max(period, base::Duration(1));
    next_ = base::Clock::now() + period_;
  }
  bool Wait(const base::Context& ctx) override {
    // Looks at the clock again after each wait, so a wait that returns early cannot deliver the
    // tick before next_.
    for (auto now = base::Clock::now(); now < next_; now = base::Clock::now()) {
      if (ctx.WaitFor(next_ - now)) return false;
    }
    // Needed when the tick was already due: the loop above then never looked at the context.
    if (ctx.Done()) return false;
    const auto now = base::Clock::now();
    // With a period of 30ms, next_ at 90ms and now at 165ms, 75 / 30 gives 2, plus 1 is 3 periods:
    // next_ becomes 180ms, and the ticks of 120ms and 150ms are dropped.
    next_ += ((now - next_) / period_ + 1) * period_;  // stay on the grid
    return true;
  }

 private:
  base::Duration period_{};
  base::Clock::time_point next_;
};

class RealClock final : public Clock {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }
  base::WallClock::time_point WallNow() override { return base::WallClock::now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override { return base::SleepFor(ctx, d); }
  std::unique_ptr<Ticker> NewTicker(base::Duration period) override {
    return std::make_unique<SteadyTicker>(period);
  }
};

}  // namespace

const std::shared_ptr<Clock>& SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace trel::runtime
