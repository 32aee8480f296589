/*
 * Allocates page-aligned buffers and reopens a descriptor through /proc/self/fd for direct I/O,
 * keeping its access mode but no other flags, such as O_APPEND.
 */
#include "base/direct_io.hpp"

#include <fcntl.h>

#include <string>

namespace trel::base {

PageBuffer NewPageBuffer(size_t size) {
  return PageBuffer(
      static_cast<unsigned char*>(::operator new[](size, std::align_val_t{kDirectAlign})));
}

UniqueFd ReopenDirect(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return UniqueFd();
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return UniqueFd(::open(self.c_str(), (flags & O_ACCMODE) | O_DIRECT | O_CLOEXEC));
}

}  // namespace trel::base
