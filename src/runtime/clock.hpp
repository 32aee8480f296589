// The agents' one source of time: what "now" is, sleeps that end with a context, and tickers.
// Agents take a Clock so that their tests run on ManualClock (runtime/manual_clock.hpp) instead
// of waiting for real time. A one-shot timer is a Sleep, or a Ticker restarted with Reset.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/duration.hpp"

namespace trel::runtime {

// Ticks every period from its (re)start, as Go's time.Ticker: ticks that fell due while nobody
// waited collapse into one that is delivered at once.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // The next tick comes `period` from now, then every `period`.
  virtual void Reset(base::Duration period) = 0;
  // Waits for the next tick; false when `ctx` ended first.
  virtual bool Wait(const base::Context& ctx) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The monotonic time, for measuring and deadlines.
  virtual base::Clock::time_point Now() = 0;
  // The calendar time, for what is reported or written down.
  virtual base::WallClock::time_point WallNow() = 0;
  // Waits `d`; false when `ctx` ended first.
  virtual bool Sleep(const base::Context& ctx, base::Duration d) = 0;
  // A ticker whose first tick comes `period` from now.
  virtual std::unique_ptr<Ticker> NewTicker(base::Duration period) = 0;
};

// The steady and system clocks and real waits; one for the process.
const std::shared_ptr<Clock>& SystemClock();

}  // namespace trel::runtime
