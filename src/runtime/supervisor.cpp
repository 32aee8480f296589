#include "runtime/supervisor.hpp"

#include <systemd/sd-daemon.h>

#include <atomic>

namespace trel::runtime {

void Ready() {
  static std::atomic<bool> sent{false};
  if (!sent.exchange(true)) (void)sd_notify(0, "READY=1");
}

void Alive() {
  if (AliveInterval()) (void)sd_notify(0, "WATCHDOG=1");
}

std::optional<base::Duration> AliveInterval() {
  static const std::optional<base::Duration> interval = []() -> std::optional<base::Duration> {
    uint64_t usec = 0;
    // Checks WATCHDOG_PID too: a child started with the agent's environment is not watched.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::max<base::Duration>(std::chrono::microseconds(usec) / 2,
                                    std::chrono::microseconds(1));
  }();
  return interval;
}

bool SleepAlive(Clock& clock, const base::Context& ctx, base::Duration d) {
  const auto every = AliveInterval();
  if (!every) return clock.Sleep(ctx, d);
  for (; d > *every; d -= *every) {
    if (!clock.Sleep(ctx, *every)) return false;
    Alive();
  }
  return clock.Sleep(ctx, d);
}

bool WaitAlive(Ticker& ticker, const base::Context& ctx) {
  const auto every = AliveInterval();
  if (!every) return ticker.Wait(ctx);
  for (;;) {
    auto [piece, cancel] = base::WithTimeout(ctx, *every);
    const bool ticked = ticker.Wait(piece);
    cancel();
    if (ticked) return true;
    if (ctx.Done()) return false;
    Alive();
  }
}

}  // namespace trel::runtime
