// Finding a program on the search path and running it without a shell.
#pragma once

#include <string>

#include "base/error.hpp"

namespace trel::app::path_finder {

// The first executable regular file called `name` in an absolute folder of the PATH variable
// `path` (empty and relative entries are passed over).
// Error: "exec: "<name>": executable file not found in $PATH".
base::Result<std::string> LookPath(const std::string& name, const std::string& path);

// Runs `program` (looked up in the process's PATH) with the one argument `arg`, its output going
// straight to ours, and waits for it. Errors: the look-up's, "fork/exec <file>: <reason>", and
// how a child that did not succeed ended: "exit status 9", "signal: killed".
base::Status Run(const std::string& program, const std::string& arg);

}  // namespace trel::app::path_finder
