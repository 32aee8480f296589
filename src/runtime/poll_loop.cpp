/*
 * Takes one turn per tick and answers a failed turn by sleeping the back-off or by stretching the
 * ticker's period. It ends when a wait is cut short or a turn returns false.
 */
#include "runtime/poll_loop.hpp"

#include "runtime/supervisor.hpp"

namespace trel::runtime {
namespace {

// ErrCanceled stands in while the context has no error, as when a turn ends the loop.
base::Status stopped(const base::Context& ctx) {
  return base::Fail(ctx.Err().value_or(base::ErrCanceled));
}

}  // namespace

base::Status RunPollLoop(const base::Context& ctx, Clock& clock, const log::Logger& logger,
                         PollLoop loop, const std::function<base::Result<bool>()>& turn) {
  auto ticker = clock.NewTicker(loop.period);
  Ready();
  for (;;) {
    Alive();
    if (!WaitAlive(*ticker, ctx)) {
      logger.Info(loop.stoppedMessage);
      return stopped(ctx);
    }
    auto delivered = turn();
    if (!delivered) {
      logger.Error(loop.failedMessage, {{"error", delivered.error()}});
      const base::Duration wait = loop.backoff.Next();
      if (loop.afterFailure == PollLoop::AfterFailure::kPause) {
        if (!SleepAlive(clock, ctx, wait)) return stopped(ctx);
      } else {
        // With a period of 5min and a back-off from 1min, failures in a row give 6min, 7min, 9min.
        ticker->Reset(loop.period + wait);
        if (loop.onLongerPeriod) loop.onLongerPeriod(loop.period + wait);
      }
      continue;
    }
    if (!*delivered) return stopped(ctx);
    // Reset comes first in the condition so that the back-off starts over in both modes. It is
    // false after a success that follows a success, which leaves the ticker's grid alone.
    if (loop.backoff.Reset() && loop.afterFailure == PollLoop::AfterFailure::kLongerPeriod) {
      ticker->Reset(loop.period);
    }
  }
}

}  // namespace trel::runtime
