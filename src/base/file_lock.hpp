// Advisory exclusive whole-file locks (flock). A flock belongs to the open file, not to the
// process, and is independent of record locks, so a lock held on a handle of its own never
// interferes with the handles that read or write the file.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::base {

class FileLock {
 public:
  // Takes the exclusive lock on `fd`, waiting at most `wait` (nullopt: as long as it takes; zero:
  // one attempt). Fails with SysError("flock", path, errno): EWOULDBLOCK when the lock stayed
  // taken. The descriptor is closed on failure.
  static Result<FileLock> Take(UniqueFd fd, const std::string& path, std::optional<Duration> wait);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;  // releases the lock it held first
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock if Close was not called

  // The locked descriptor, still owned.
  int Fd() const { return fd_.get(); }

  // Releases the lock ("failed to unlock file: <cause>") and closes the handle; gives the unlock
  // error if there was one, else the close error. A second call does nothing and succeeds.
  Status Close();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Opens `path` read-only ("failed to open file: <cause>") and takes the exclusive lock, waiting for
// it unless `nonBlocking`; a lock failure closes the handle and gives "failed to acquire lock:
// failed to lock file: <cause>".
Result<FileLock> LockFile(const std::string& path, bool nonBlocking);

}  // namespace trel::base
