/*
 * Turns a limit into one fixed deadline, which both ends the derived context and decides whether
 * the budget counts as spent.
 */
#include "runtime/budget.hpp"

#include <tuple>

namespace trel::runtime {

Budget::Budget(const base::Context& parent, base::Duration limit)
    : limit_(limit), deadline_(base::Clock::now() + limit), ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::WithDeadline(parent, deadline_);
}

Budget::~Budget() { cancel_(); }

// Asks the clock, not ctx_, because ctx_ also ends with its parent.
bool Budget::Spent() const { return base::Clock::now() >= deadline_; }

base::Error Budget::SpentError() const {
  return base::Errorf("budget of {} spent: {}", limit_, base::ErrDeadlineExceeded);
}

}  // namespace trel::runtime
