// The whole-file lock that keeps a second process away from an open database.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::kv::detail {

// Holds an exclusive flock on a file (created when missing) until destroyed. flock locks are
// independent of the record locks the engine takes on the same file, so the two never interfere.
class FileLock {
 public:
  // Opens or creates `path` with `mode` and locks it, waiting at most `timeout` (nullopt: as long
  // as it takes). ErrTimeout when the lock stayed taken; the file's error otherwise.
  static base::Result<FileLock> Acquire(const std::string& path, unsigned mode,
                                        std::optional<base::Duration> timeout);

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // closing the descriptor drops the lock
};

}  // namespace trel::kv::detail
