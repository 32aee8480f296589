/*
 * Puts a steady-clock Ticker behind the PollTimer interface by forwarding both calls.
 */
#include "base/ticker.hpp"

namespace trel::base {
namespace {

class SteadyTimer final : public PollTimer {
 public:
  void Reset(Duration period) override { ticker_.Reset(period); }
  bool Wait(const Context& ctx) override { return ticker_.Wait(ctx); }

 private:
  // Until Reset is called, the first tick is an hour away.
  Ticker ticker_{std::chrono::hours(1)};
};

}  // namespace

std::unique_ptr<PollTimer> NewPollTimer() { return std::make_unique<SteadyTimer>(); }

}  // namespace trel::base
