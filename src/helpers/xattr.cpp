#include "helpers/xattr.hpp"

#include <sys/xattr.h>

#include <cerrno>

namespace trel::helpers {

base::Result<std::string> GetXattr(const std::string& path, const std::string& name) {
  // The value can change between asking for its size and reading it: retry on ERANGE.
  for (;;) {
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return base::Fail(base::SysError("getxattr", path, errno));
    std::string value(static_cast<size_t>(size), '\0');
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno != ERANGE) return base::Fail(base::SysError("getxattr", path, errno));
  }
}

base::Status SetXattr(const std::string& path, const std::string& name, std::string_view value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    return base::Fail(base::SysError("setxattr", path, errno));
  }
  return base::Ok();
}

}  // namespace trel::helpers
