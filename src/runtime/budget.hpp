// A budget: the share of real time one piece of work gets within a larger one. The agents give
// each playback server one per pass, so that a server that never answers, or answers a byte at a
// time, costs the pass at most its budget and the pass goes on with the next server. Budgets bound
// waits on the network, so they run on the steady clock and are not multiplied by the time scale.
#pragma once

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::runtime {

class Budget {
 public:
  // Starts now: Ctx() ends when `limit` has passed or `parent` ends, whichever comes first.
  Budget(const base::Context& parent, base::Duration limit);
  ~Budget();  // releases the deadline
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // The context every step of the work runs on.
  const base::Context& Ctx() const { return ctx_; }
  // True once the limit has passed; an ended parent (the agent stopping) spends nothing.
  bool Spent() const;
  // "budget of <limit> spent: context deadline exceeded", wrapping base::ErrDeadlineExceeded.
  base::Error SpentError() const;

 private:
  base::Duration limit_;
  base::Clock::time_point deadline_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace trel::runtime
