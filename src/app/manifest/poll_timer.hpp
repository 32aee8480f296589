// The poller's clock: a repeating timer that can be restarted with another period, and the
// back-off rule that picks those periods after failed status posts.
#pragma once

#include <memory>
#include <optional>

#include "base/context.hpp"
#include "base/duration.hpp"

namespace trel::app::manifest {

// Longest extra wait added to the polling period after failures (times the process's time scale).
inline constexpr base::Duration kMaxBackoff = std::chrono::minutes(15);

class PollTimer {
 public:
  virtual ~PollTimer() = default;
  // (Re)starts the timer: the next tick comes `period` from now, then every `period`.
  virtual void Reset(base::Duration period) = 0;
  // Waits for the next tick; false when `ctx` ended first. A tick that came while nobody waited
  // is delivered at once (one at most), as a ticker does.
  virtual bool Wait(const base::Context& ctx) = 0;
};

// A timer on the steady clock.
std::unique_ptr<PollTimer> NewPollTimer();

// Timer periods of the poller with polling period P and first back-off step B: P while posts
// succeed; after a failure P + d with d = min(d, 15m scaled), then d doubles; one success returns
// to P. P and B are settings and are not scaled.
class Backoff {
 public:
  Backoff(base::Duration period, base::Duration base)
      : period_(period), base_(base), delay_(base) {}
  // The period of the timer to start after a failed post.
  base::Duration Failed();
  // The period of the timer to start after a successful post, or nullopt to keep the timer.
  std::optional<base::Duration> Succeeded();
  base::Duration Delay() const { return delay_; }

 private:
  base::Duration period_;
  base::Duration base_;
  base::Duration delay_;
};

}  // namespace trel::app::manifest
