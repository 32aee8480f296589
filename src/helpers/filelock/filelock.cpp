/*
 * Takes an exclusive flock on a handle of its own and ties it to a FileLock, whose destructor and
 * move assignment release it through Close.
 */
#include "helpers/filelock/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>

#include "base/eintr.hpp"
#include "base/fs.hpp"

namespace trel::helpers::filelock {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test, self-assignment would close the handle it is meant to keep.
  if (this != &other) {
    (void)Close();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { (void)Close(); }

base::Status FileLock::Close() {
  if (!fd_.valid()) return base::Ok();
  std::optional<base::Error> failure;
  // The lock belongs to the open file description, so a duplicate of the handle, such as a forked
  // child's, would keep it alive if the handle were merely closed.
  if (::flock(fd_.get(), LOCK_UN) != 0) {
    failure = base::Errorf("failed to unlock file: {}", base::SysError("flock", "", errno));
  }
  // Closes even when the unlock failed; the first error is the one returned.
  if (fd_.Close() != 0 && !failure) failure = base::SysError("close", "", errno);
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

base::Result<FileLock> LockFile(const std::string& path, bool nonBlocking) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd) return base::Fail(base::Errorf("failed to open file: {}", fd.error()));
  FileLock lock(std::move(*fd));  // closes the handle on every path out
  const int rc = base::RetryInterrupted(
      [&] { return ::flock(lock.fd_.get(), LOCK_EX | (nonBlocking ? LOCK_NB : 0)); });
  if (rc != 0) {
    base::Error cause =
        base::Errorf("failed to lock file: {}", base::SysError("flock", path, errno));
    return base::Fail(base::Errorf("failed to acquire lock: {}", cause));
  }
  return lock;
}

}  // namespace trel::helpers::filelock
