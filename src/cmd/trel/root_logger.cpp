/*
 * Attaches the build constants to a logger. RunMain does this before it builds the commands, so
 * the loggers they derive inherit the group. The member order is the printed order, which the test
 * checks.
 */
#include "cmd/trel/root_logger.hpp"

#include "config/deployment.hpp"

namespace trel::cmd {

log::Logger RootLogger(const log::Logger& base) {
  return base.With({log::MakeGroup("source", {
                                                 {"client", "CLI"},
                                                 {"version", config::kVersion},
                                                 {"commit", config::kCommit},
                                                 {"date", config::kBuildDate},
                                             })});
}

}  // namespace trel::cmd
