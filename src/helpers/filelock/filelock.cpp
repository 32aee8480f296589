#include "helpers/filelock/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace trel::helpers::filelock {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { (void)Close(); }

base::Status FileLock::Close() {
  if (fd_ < 0) return base::Ok();
  int fd = std::exchange(fd_, -1);
  std::optional<base::Error> failure;
  if (::flock(fd, LOCK_UN) != 0) {
    failure = base::Errorf("failed to unlock file: {}", base::SysError("flock", "", errno));
  }
  if (::close(fd) != 0 && !failure) failure = base::SysError("close", "", errno);
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

base::Result<FileLock> LockFile(const std::string& path, bool nonBlocking) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::Errorf("failed to open file: {}", base::SysError("open", path, errno)));
  FileLock lock(fd);  // closes the handle on every path out
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (nonBlocking ? LOCK_NB : 0));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    base::Error cause =
        base::Errorf("failed to lock file: {}", base::SysError("flock", path, errno));
    return base::Fail(base::Errorf("failed to acquire lock: {}", cause));
  }
  return lock;
}

}  // namespace trel::helpers::filelock
