// The loop of an agent that fetches a record every period and hands it on (to a Mailbox, as a
// rule), backing off after failures. Every wait is on the given Clock and keeps the service
// manager's watchdog fed (runtime/supervisor.hpp); the first turn tells it the agent is ready.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"
#include "runtime/backoff.hpp"
#include "runtime/clock.hpp"

namespace trel::runtime {

struct PollLoop {
  base::Duration period;  // the ticker's; the first fetch comes one period after the start
  Backoff backoff;
  // What a failed fetch does: kPause waits the back-off, then for the next tick (which stays on
  // the period's grid); kLongerPeriod restarts the ticker with period + back-off, and the first
  // success after failures restarts it with the period.
  enum class AfterFailure { kPause, kLongerPeriod };
  AfterFailure afterFailure = AfterFailure::kPause;
  // Logged (error) with "error" after each failed fetch.
  std::string_view failedMessage = "Failed to fetch manifest and send status";
  // Logged (info) when the context ends the wait for a tick.
  std::string_view stoppedMessage = "Updater stopped due to context cancellation";
  // kLongerPeriod: called with each longer period the ticker was restarted with.
  std::function<void(base::Duration period)> onLongerPeriod;
};

// Fetches on every tick and hands each record to `deliver` until `ctx` ends or `deliver` returns
// false. A back-off pause cut short by `ctx` ends the loop without a line. Returns the context's
// error (ErrCanceled when `deliver` ended it first).
template <typename T>
base::Status Poll(const base::Context& ctx, Clock& clock, const log::Logger& logger, PollLoop loop,
                  const std::function<base::Result<T>(const base::Context&)>& fetch,
                  const std::function<bool(T)>& deliver);

// The loop itself: `turn` fetches and delivers; its error is a failed fetch, false ends the loop.
base::Status RunPollLoop(const base::Context& ctx, Clock& clock, const log::Logger& logger,
                         PollLoop loop, const std::function<base::Result<bool>()>& turn);

template <typename T>
base::Status Poll(const base::Context& ctx, Clock& clock, const log::Logger& logger, PollLoop loop,
                  const std::function<base::Result<T>(const base::Context&)>& fetch,
                  const std::function<bool(T)>& deliver) {
  return RunPollLoop(ctx, clock, logger, std::move(loop), [&]() -> base::Result<bool> {
    base::Result<T> got = fetch(ctx);
    if (!got) return base::Fail(got.error());
    return deliver(std::move(*got));
  });
}

}  // namespace trel::runtime
