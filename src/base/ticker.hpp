// A ticker on the steady clock, as Go's time.Ticker: it ticks every period from its (re)start,
// and ticks that fell due while nobody waited collapse into one that is delivered at once.
#pragma once

#include "base/context.hpp"
#include "base/duration.hpp"

namespace trel::base {

class Ticker {
 public:
  explicit Ticker(Duration period) { Reset(period); }
  // The next tick comes `period` from now, then every `period`.
  void Reset(Duration period) {
    period_ = period;
    next_ = Clock::now() + period;
  }
  // Waits for the next tick; false when `ctx` ended first.
  bool Wait(const Context& ctx) {
    auto now = Clock::now();
    if (now < next_ && ctx.WaitFor(next_ - now)) return false;
    if (ctx.Done()) return false;
    now = Clock::now();
    while (next_ <= now) next_ += period_;  // stay on the grid
    return true;
  }

 private:
  Duration period_{};
  Clock::time_point next_;
};

}  // namespace trel::base
