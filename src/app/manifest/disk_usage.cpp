/*
 * Scales the block counts from statvfs by the fragment size, widened to 64 bits before the product
 * is formed.
 */
#include "app/manifest/disk_usage.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace trel::app::manifest {

base::Result<DiskUsage> GetDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::Fail(base::SysError("statfs", path, errno));
  return DiskUsage{uint64_t{st.f_blocks} * st.f_frsize, uint64_t{st.f_bfree} * st.f_frsize};
}

}  // namespace trel::app::manifest
