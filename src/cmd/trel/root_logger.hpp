// The process-wide root logger: every line carries the build stamp in the `source` group.
#pragma once

#include "log/logger.hpp"

namespace trel::cmd {

// `base` with the group source (client="CLI", version, commit, date) attached; main passes the
// standard-error logger, tests a memory sink.
log::Logger RootLogger(const log::Logger& base);

}  // namespace trel::cmd
