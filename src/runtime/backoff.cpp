/*
 * Doubles a wait from its first value up to a cap, and returns to the first value on success.
 */
#include "runtime/backoff.hpp"

#include <algorithm>

#include "base/time_scale.hpp"

namespace trel::runtime {

Backoff Backoff::Scaled(base::Duration first, base::Duration max) {
  return Backoff(base::Scaled(first), base::Scaled(max));
}

base::Duration Backoff::Next() {
  // Taking the smaller also covers a first wait above the cap: 40min under a cap of 15min gives
  // 15min at once.
  const base::Duration wait = std::min(next_, max_);
  next_ = std::min(wait * 2, max_);  // capped before it could overflow
  failed_ = true;
  return wait;
}

bool Backoff::Reset() {
  next_ = first_;
  return std::exchange(failed_, false);
}

}  // namespace trel::runtime
