// The whole-file lock that keeps a second process away from an open database.
#pragma once

#include <optional>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::kv::detail {

// Holds an exclusive flock on a file (created when missing) until destroyed. flock locks are
// independent of the record locks the engine takes on the same file, so the two never interfere.
class FileLock {
 public:
  // Opens or creates `path` with `mode` and locks it, waiting at most `timeout` (nullopt: as long
  // as it takes). ErrTimeout when the lock stayed taken; the file's error otherwise.
  static base::Result<FileLock> Acquire(const std::string& path, unsigned mode,
                                        std::optional<base::Duration> timeout);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace trel::kv::detail
