/*
 * Simulates time under one mutex: a sleep adds its length to both clocks and returns without
 * waiting, while a ticker blocks until Tick raises a shared count. Tickers keep no state of their
 * own, so those of one clock draw on the same ticks, and moving the time on does not make them
 * tick.
 */
#include "runtime/manual_clock.hpp"

namespace trel::runtime {

class ManualClock::ManualTicker final : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  void Reset(base::Duration period) override { clock_->recordPeriod(period); }
  bool Wait(const base::Context& ctx) override { return clock_->waitTick(ctx); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

base::Clock::time_point ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

base::WallClock::time_point ManualClock::WallNow() {
  std::lock_guard lock(mu_);
  return wallNow_;
}

bool ManualClock::Sleep(const base::Context& ctx, base::Duration d) {
  // A context that has already ended leaves no record and does not move the time.
  if (ctx.Done()) return false;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    wallNow_ += std::chrono::duration_cast<base::WallClock::duration>(d);
  }
  // mu_ is free again here, so the hook may call methods that lock it, such as Sleeps.
  if (onSleep) onSleep(ctx, d);
  return !ctx.Done();
}

std::unique_ptr<Ticker> ManualClock::NewTicker(base::Duration period) {
  recordPeriod(period);
  // shared_from_this throws if no shared_ptr owns the clock; the ticker's copy then keeps the
  // clock alive.
  return std::make_unique<ManualTicker>(shared_from_this());
}

void ManualClock::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wallNow_ += std::chrono::duration_cast<base::WallClock::duration>(d);
}

void ManualClock::SetWallNow(base::WallClock::time_point t) {
  std::lock_guard lock(mu_);
  wallNow_ = t;
}

void ManualClock::Tick() {
  std::lock_guard lock(mu_);
  ticks_++;
  cv_.notify_all();
}

std::vector<base::Duration> ManualClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::vector<base::Duration> ManualClock::Periods() {
  std::lock_guard lock(mu_);
  return periods_;
}

int ManualClock::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

int ManualClock::PendingTicks() {
  std::lock_guard lock(mu_);
  return ticks_;
}

bool ManualClock::waitTick(const base::Context& ctx) {
  // Registered before mu_ is taken below, as the callback locks it too. That lock keeps a
  // cancellation from falling between the check of ctx.Done() and the start of the wait, where its
  // wake-up would be lost.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  waiting_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return ticks_ > 0 || ctx.Done(); });
  waiting_--;
  // An ended context wins over a tick that is there as well; the tick stays in the count.
  if (ctx.Done()) return false;
  ticks_--;
  return true;
}

void ManualClock::recordPeriod(base::Duration period) {
  std::lock_guard lock(mu_);
  periods_.push_back(period);
}

}  // namespace trel::runtime
