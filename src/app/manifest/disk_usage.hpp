// Size and free space of the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace trel::app::manifest {

struct DiskUsage {
  uint64_t total = 0;  // total blocks x block size
  uint64_t free = 0;   // every free block, those reserved for the superuser included
};

// The statistics of the file system holding `path`; the system call's error as it came.
base::Result<DiskUsage> GetDiskUsage(const std::string& path);

}  // namespace trel::app::manifest
