// File-system helpers that follow the system's own error texts.
#pragma once

#include <string>

#include "base/error.hpp"

namespace trel::base {

// Creates `dir` and any missing ancestors with `mode` (before the process's mask). A directory
// that already exists is fine; an existing non-directory fails with "mkdir <path>: not a
// directory"; other failures are "mkdir <path>: <reason>" for the level that failed.
Status MkdirAll(const std::string& dir, unsigned mode);

}  // namespace trel::base
