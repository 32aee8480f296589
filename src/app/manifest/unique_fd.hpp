// The manifest agent's old name for the shared descriptor owner, kept only while files that are
// being moved out of this folder still include it; new code includes base/unique_fd.hpp.
#pragma once

#include "base/unique_fd.hpp"

namespace trel::app::manifest::detail {

using UniqueFd = base::UniqueFd;

}  // namespace trel::app::manifest::detail
