// The path finder: probes name resolution from a site by running the system's dig for one host,
// its report flowing into the agent's own output for the site's log collection.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"

namespace trel::app::path_finder {

// Probes at once, then again after a random wait of 0 to 9 seconds (on `clock`), until `ctx`
// ends; a failed probe is logged as "error running path-finder agent". Returns the context's
// error.
base::Status PathFinder(const base::Context& ctx, runtime::Clock& clock, const std::string& host,
                        const log::Logger& logger);

// One probe: logs "Executing path-finder command" with the local time and `host`, runs dig with
// `host` as its only argument and waits for it. Error: "error executing dig command: <cause>".
base::Status ExecuteDig(const base::Context& ctx, const std::string& host,
                        const log::Logger& logger);

}  // namespace trel::app::path_finder
