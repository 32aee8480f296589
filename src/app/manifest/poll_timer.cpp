#include "app/manifest/poll_timer.hpp"

#include <algorithm>

namespace trel::app::manifest {

base::Duration Backoff::Failed() {
  delay_ = std::min(delay_, kMaxBackoff);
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
