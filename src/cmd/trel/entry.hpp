// The start-up of the program: root logger, command table, one run, the exit status.
#pragma once

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "log/logger.hpp"

namespace trel::cmd {

// The application record with the eleven commands in table order.
cli::App BuildApp(const log::Logger& root);

// Runs the command named by `args` (program name first) under the background context. An error
// is printed by the plain process logger and gives status 1; an error the parser reported itself
// gives its own status (3 for an unknown command). Returns the process exit status.
int RunMain(const std::vector<std::string>& args, cli::Streams io, const log::Logger& base);

}  // namespace trel::cmd
