// A repeating timer on the steady clock that can be restarted with another period: the clock of
// the agents' pollers.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/duration.hpp"

namespace trel::base {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // (Re)starts the timer: the next tick comes `period` from now, then every `period`.
  virtual void Reset(Duration period) = 0;
  // Waits for the next tick; false when `ctx` ended first. A tick that came while nobody waited
  // is delivered at once (one at most), as a ticker does.
  virtual bool Wait(const Context& ctx) = 0;
};

// A ticker on the steady clock; until the first Reset it ticks every hour.
std::unique_ptr<Ticker> NewTicker();

}  // namespace trel::base
