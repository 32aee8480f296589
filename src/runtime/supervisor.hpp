// What the service manager hears from an agent, in the systemd notify protocol: "READY=1" once the
// agent is set up and its loop turns, then "WATCHDOG=1" from that loop at every turn and, while it
// waits, at least every half of the watchdog period (WATCHDOG_USEC), so that a loop that stops
// turning is restarted. Without NOTIFY_SOCKET (outside systemd) nothing is sent, and without
// WATCHDOG_USEC waits are not cut into pieces.
#pragma once

#include <optional>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "runtime/clock.hpp"

namespace trel::runtime {

// Sends "READY=1" the first time it is called in the process; later calls send nothing.
void Ready();
// Sends "WATCHDOG=1" when the service manager watches the process.
void Alive();
// Half the watchdog period the service manager asked for; nullopt when it watches nothing.
std::optional<base::Duration> AliveInterval();

// A loop's waits: as clock.Sleep and ticker.Wait, with Alive between pieces of at most
// AliveInterval.
bool SleepAlive(Clock& clock, const base::Context& ctx, base::Duration d);
bool WaitAlive(Ticker& ticker, const base::Context& ctx);

}  // namespace trel::runtime
