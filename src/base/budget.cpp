/*
 * Turns a time limit into one absolute deadline, fixed at construction, which both the context and
 * the clock check in Spent() use.
 */
#include "base/budget.hpp"

namespace trel::base {

Budget::Budget(const Context& parent, Duration limit)
    : limit_(limit), deadline_(Clock::now() + limit), ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = WithDeadline(parent, deadline_);
}

Budget::~Budget() { cancel_(); }

bool Budget::Spent() const { return Clock::now() >= deadline_; }

Error Budget::SpentError() const {
  return Errorf("budget of {} spent: {}", limit_, ErrDeadlineExceeded);
}

}  // namespace trel::base
