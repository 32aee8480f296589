#include "helpers/xattr.hpp"

#include <sys/xattr.h>

#include <cerrno>

namespace trel::helpers {
namespace {

// Values of this system are short (a hash text is 28 bytes, a chunk bitmap a few dozen), so the
// common case is one call; a larger value is read after asking for its size. The value can change
// between the two calls: retry on ERANGE. `get(buffer, size)` is getxattr or fgetxattr.
template <typename Get>
base::Result<std::string> readValue(const std::string& path, Get get) {
  std::string value(64, '\0');
  for (;;) {
    ssize_t n = get(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno != ERANGE) return base::Fail(base::SysError("getxattr", path, errno));
    ssize_t size = get(nullptr, 0);
    if (size < 0) return base::Fail(base::SysError("getxattr", path, errno));
    value.resize(static_cast<size_t>(size) + 1);
  }
}

base::Status setStatus(int rc, const std::string& path) {
  if (rc != 0) return base::Fail(base::SysError("setxattr", path, errno));
  return base::Ok();
}

}  // namespace

base::Result<std::string> GetXattr(const std::string& path, const std::string& name) {
  return readValue(path, [&](char* buf, size_t size) {
    return ::getxattr(path.c_str(), name.c_str(), buf, size);
  });
}

base::Result<std::string> GetXattr(int fd, const std::string& path, const std::string& name) {
  return readValue(
      path, [&](char* buf, size_t size) { return ::fgetxattr(fd, name.c_str(), buf, size); });
}

base::Status SetXattr(const std::string& path, const std::string& name, std::string_view value) {
  return setStatus(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), path);
}

base::Status SetXattr(int fd, const std::string& path, const std::string& name,
                      std::string_view value) {
  return setStatus(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0), path);
}

base::Status RemoveXattr(const std::string& path, const std::string& name) {
  if (::removexattr(path.c_str(), name.c_str()) != 0) {
    return base::Fail(base::SysError("removexattr", path, errno));
  }
  return base::Ok();
}

}  // namespace trel::helpers
