// The loop of the agents that pause a random time between passes. Its waits are on the given
// Clock and keep the service manager's watchdog fed (runtime/supervisor.hpp); the first pass
// tells it the agent is ready.
#pragma once

#include <functional>
#include <random>
#include <string_view>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"

namespace trel::runtime {

struct PauseLoop {
  // Each pause is a whole number of units drawn uniformly from 0 to count - 1, multiplied by the
  // process's time scale, and logged as "waiting for next iteration" with "sleep_duration".
  base::Duration unit;
  int count = 1;
  std::string_view errorMessage;      // logged (error) with "error" when a pass fails; empty: not
  bool pauseFirst = false;            // pause before the first pass too
  int passes = 0;                     // 0: until the context ends
  std::mt19937_64* random = nullptr;  // null: seeded from the system's random device
};

// Runs `pass` and pauses, until `ctx` ends (its error) or after `passes` passes (no error). A pass
// that fails is logged and the loop goes on.
base::Status RunWithRandomPauses(const base::Context& ctx, Clock& clock, const log::Logger& logger,
                                 const PauseLoop& loop, const std::function<base::Status()>& pass);

}  // namespace trel::runtime
