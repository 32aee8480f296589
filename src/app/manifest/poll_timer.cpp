#include "app/manifest/poll_timer.hpp"

#include <algorithm>

#include "base/time_scale.hpp"

namespace trel::app::manifest {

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
