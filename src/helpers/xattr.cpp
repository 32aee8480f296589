#include "helpers/xattr.hpp"

#include <sys/xattr.h>

#include <cerrno>

namespace trel::helpers {

base::Result<std::string> GetXattr(const std::string& path, const std::string& name) {
  // Values of this system are short (a hash text is 28 bytes, a chunk bitmap a few dozen), so the
  // common case is one call; a larger value is read after asking for its size. The value can change
  // between the two calls: retry on ERANGE.
  std::string value(64, '\0');
  for (;;) {
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno != ERANGE) return base::Fail(base::SysError("getxattr", path, errno));
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return base::Fail(base::SysError("getxattr", path, errno));
    value.resize(static_cast<size_t>(size) + 1);
  }
}

base::Status SetXattr(const std::string& path, const std::string& name, std::string_view value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    return base::Fail(base::SysError("setxattr", path, errno));
  }
  return base::Ok();
}

base::Status RemoveXattr(const std::string& path, const std::string& name) {
  if (::removexattr(path.c_str(), name.c_str()) != 0) {
    return base::Fail(base::SysError("removexattr", path, errno));
  }
  return base::Ok();
}

}  // namespace trel::helpers
