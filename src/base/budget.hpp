// A budget: the share of time one piece of work gets within a larger one. The agents give each
// playback server one per pass, so that a server that never answers, or answers a byte at a
// time, costs the pass at most its budget and the pass goes on with the next server.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::base {

class Budget {
 public:
  // Starts now: Ctx() ends when `limit` has passed or `parent` ends, whichever comes first.
  Budget(const Context& parent, Duration limit);
  ~Budget();  // releases the deadline
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // The context every step of the work runs on.
  const Context& Ctx() const { return ctx_; }
  Duration Limit() const { return limit_; }
  // True once the limit has passed; an ended parent (the agent stopping) spends nothing.
  bool Spent() const;
  // "budget of <limit> spent: context deadline exceeded", wrapping ErrDeadlineExceeded.
  Error SpentError() const;

 private:
  Duration limit_;
  Clock::time_point deadline_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace trel::base
