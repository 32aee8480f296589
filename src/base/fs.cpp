#include "base/fs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.hpp"

namespace trel::base {

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != ".") {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  // EEXIST: another task made it meanwhile, which is as good.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", dir, errno));
  return Ok();
}

}  // namespace trel::base
