#include "app/manifest/poll_timer.hpp"

#include <algorithm>

#include "base/time_scale.hpp"

namespace trel::app::manifest {
namespace {

class SteadyTimer final : public PollTimer {
 public:
  void Reset(base::Duration period) override {
    period_ = period;
    next_ = base::Clock::now() + period;
  }

  bool Wait(const base::Context& ctx) override {
    auto now = base::Clock::now();
    if (now < next_ && ctx.WaitFor(next_ - now)) return false;
    if (ctx.Done()) return false;
    // Ticks that fell due while nobody waited collapse into this one; stay on the grid.
    now = base::Clock::now();
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  base::Duration period_{std::chrono::hours(1)};
  base::Clock::time_point next_ = base::Clock::now() + period_;
};

}  // namespace

std::unique_ptr<PollTimer> NewPollTimer() { return std::make_unique<SteadyTimer>(); }

base::Duration Backoff::Failed() {
  delay_ = std::min(delay_, base::Scaled(kMaxBackoff));
  base::Duration period = period_ + delay_;
  delay_ *= 2;
  return period;
}

std::optional<base::Duration> Backoff::Succeeded() {
  if (delay_ == base_) return std::nullopt;
  delay_ = base_;
  return period_;
}

}  // namespace trel::app::manifest
