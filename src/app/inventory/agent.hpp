// The inventory agent: reports this node (its name, the site appliance's serial, the agent's
// client identifier and the host's facts) to the site cluster's inventory service.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"
#include "models/inventory.hpp"
#include "runtime/clock.hpp"

namespace trel::app::inventory {

struct Options {
  std::string caUrl;  // the certificate authority, asked for the namespace of the identity
  log::Logger logger;
  std::string inventoryUrl;  // the service's base URL
  std::string keyFile;       // the agent's key, made when it is absent or empty
};

// Reports at once, then again after a random wait of 0 to 29 minutes (on `clock`), until `ctx`
// ends; a failed report is logged as "error running inventory agent". Returns the context's
// error.
base::Status PeriodicRun(const base::Context& ctx, runtime::Clock& clock, const Options& o);

// One report: serial, client identifier, host facts, then the POST. Each failure is logged under
// its own message and returned; an answer other than 200 is logged and counts as done.
base::Status InventoryAgent(const base::Context& ctx, const Options& o);

// Posts `details` to "nodeinfo" below the service's base URL.
base::Status PostInventoryDetails(const base::Context& ctx, const Options& o,
                                  const models::PodDetails& details);

}  // namespace trel::app::inventory
