// Advisory exclusive whole-file locks (flock), held on a separate read-only handle of the file so
// that they never interfere with the handles that write it.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::helpers::filelock {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;  // releases the lock it held first
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock if Close was not called

  // Releases the lock ("failed to unlock file: %w") and closes the handle; gives the unlock error
  // if there was one, else the close error. A second call does nothing and succeeds.
  base::Status Close();

 private:
  friend base::Result<FileLock> LockFile(const std::string& path, bool nonBlocking);
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Opens `path` read-only ("failed to open file: %w") and takes the exclusive lock, waiting for it
// unless `nonBlocking`; a lock failure closes the handle and gives
// "failed to acquire lock: failed to lock file: %w".
base::Result<FileLock> LockFile(const std::string& path, bool nonBlocking);

}  // namespace trel::helpers::filelock
