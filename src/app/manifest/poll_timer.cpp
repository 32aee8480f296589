/*
 * Implements the poller's timer over a ticker, and the arithmetic that lengthens its period after
 * failures and restores it after a success.
 */
#include "app/manifest/poll_timer.hpp"

#include <algorithm>

#include "base/ticker.hpp"
#include "base/time_scale.hpp"

namespace trel::app::manifest {
namespace {

class SteadyTimer final : public PollTimer {
 public:
  void Reset(base::Duration period) override { ticker_.Reset(period); }
  bool Wait(const base::Context& ctx) override { return ticker_.Wait(ctx); }

 private:
  // The hour only fills the constructor; Reset replaces it with the period wanted.
  base::Ticker ticker_{std::chrono::hours(1)};
};

}  // namespace

std::unique_ptr<PollTimer> NewPollTimer() { return std::make_unique<SteadyTimer>(); }

base::Duration Backoff::Failed() {
  // Capped before use and doubled after, so the stored delay may pass the cap until the next call:
  // 12m is stored as 24m, then cut to 15m.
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
