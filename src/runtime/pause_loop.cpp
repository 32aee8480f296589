/*
 * Alternates passes with random pauses, in the order the settings choose, until the count of
 * passes is reached or a pause reports that the context ended.
 */
#include "runtime/pause_loop.hpp"

#include "base/time_scale.hpp"
#include "runtime/supervisor.hpp"

namespace trel::runtime {

base::Status RunWithRandomPauses(const base::Context& ctx, Clock& clock, const log::Logger& logger,
                                 const PauseLoop& loop, const std::function<base::Status()>& pass) {
  // The seed 0 goes unused: with a caller's generator, `random` refers to that one and advances
  // its state.
  std::mt19937_64 seeded(loop.random ? 0 : std::random_device{}());
  std::mt19937_64& random = loop.random ? *loop.random : seeded;
  // A count of 30 draws 0 to 29. A count below 1 would break the distribution's rule that the
  // lower bound not exceed the upper.
  std::uniform_int_distribution<int> draw(0, loop.count - 1);
  auto pause = [&] {
    const base::Duration wait = base::Scaled(loop.unit * draw(random));
    logger.Info("waiting for next iteration", {{"sleep_duration", wait}});
    return SleepAlive(clock, ctx, wait);
  };
  Ready();
  for (int done = 0; loop.passes == 0 || done < loop.passes; done++) {
    Alive();
    if (loop.pauseFirst && !pause()) break;
    if (auto st = pass(); !st && !loop.errorMessage.empty()) {
      logger.Error(loop.errorMessage, {{"error", st.error()}});
    }
    if (!loop.pauseFirst && !pause()) break;
  }
  // Checked after a full count of passes too, so a context that ended during the last one still
  // gives its error.
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  return base::Ok();
}

}  // namespace trel::runtime
