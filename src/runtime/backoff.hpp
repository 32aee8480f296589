// The waits of an agent after consecutive failures: first, twice that, four times ... at most max;
// a success starts over.
#pragma once

#include "base/duration.hpp"

namespace trel::runtime {

class Backoff {
 public:
  // Both bounds taken as they are (settings of their own).
  Backoff(base::Duration first, base::Duration max) : first_(first), max_(max), next_(first) {}
  // Both bounds fixed timers of an agent: multiplied by the process's time scale here, once.
  static Backoff Scaled(base::Duration first, base::Duration max);

  // The wait after one more failure.
  base::Duration Next();
  // After a success; true when there had been failures since the last one.
  bool Reset();
  // What Next returns before the first failure (for the log).
  base::Duration First() const { return first_; }

 private:
  base::Duration first_;
  base::Duration max_;
  base::Duration next_;
  bool failed_ = false;
};

}  // namespace trel::runtime
