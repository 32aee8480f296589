#include "base/ticker.hpp"

namespace trel::base {
namespace {

class SteadyTicker final : public Ticker {
 public:
  void Reset(Duration period) override {
    period_ = period;
    next_ = Clock::now() + period;
  }

  bool Wait(const Context& ctx) override {
    auto now = Clock::now();
    if (now < next_ && ctx.WaitFor(next_ - now)) return false;
    if (ctx.Done()) return false;
    // Ticks that fell due while nobody waited collapse into this one; stay on the grid.
    now = Clock::now();
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  Duration period_{std::chrono::hours(1)};
  Clock::time_point next_ = Clock::now() + period_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker() { return std::make_unique<SteadyTicker>(); }

}  // namespace trel::base
